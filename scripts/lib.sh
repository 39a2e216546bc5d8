# Shared by the project's scripts: installing what is missing and building.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_packages=(cmake g++ make pkg-config libcpp-httplib-dev juce-modules-source libcurl4-openssl-dev libgtest-dev zlib1g-dev tzdata strace)

browser_test_packages=(chromium nodejs)
fuzz_packages=(clang libclang-rt-14-dev)
windows_packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev nsis)
# CPack's Debian generator computes Depends with dpkg-shlibdeps and finds the
# programs to look at with file; lintian and systemd-analyze check the package.
deb_packages=(dpkg-dev file lintian systemd)

# Installs the Debian packages that are not installed yet.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build DIR BUILD_TYPE [cmake options...]
build() {
  local dir="$1" type="$2"
  shift 2
  cmake -S "$repo_root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
