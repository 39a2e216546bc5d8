# Shared by the project's scripts: installing what is missing and building.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_packages=(cmake g++ make pkg-config libcpp-httplib-dev juce-modules-source libcurl4-openssl-dev libgtest-dev zlib1g-dev tzdata strace curl libboost1.81-dev libsystemd-dev)

browser_test_packages=(chromium firefox-esr nodejs openssl)
fuzz_packages=(clang libclang-rt-14-dev)
windows_packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 nsis)
# CPack's Debian generator computes Depends with dpkg-shlibdeps and finds the
# programs to look at with file; lintian, systemd-analyze and hardening-check
# (devscripts) check the package.
deb_packages=(dpkg-dev file lintian systemd devscripts)

# Builds and packages of one commit are identical: the compiler's __DATE__ and
# __TIME__ (JUCE's compilation date) and the times of the package's files are
# the last commit's, or the newest changelog entry's outside a git checkout.
source_date_epoch() {
  git -C "$repo_root" log -1 --format=%ct 2>/dev/null ||
    date -d "$(sed -n 's/^ -- .*>  //p' "$repo_root/packaging/linux/changelog" | head -n 1)" +%s
}
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(source_date_epoch)}"
export SOURCE_DATE_EPOCH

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
  apt_get update -qq
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# How long an apt-get run waits for another apt or dpkg on the machine to let
# go of its lock before it gives up.
apt_lock_wait_seconds=600

# apt-get with its arguments, waiting for the locks another apt or dpkg holds.
# apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout) but fails at once
# on the lists lock that "update" takes, so a run that failed on a lock is
# repeated until the same bound is spent.
apt_get() {
  local deadline=$((SECONDS + apt_lock_wait_seconds))
  local errors
  errors="$(mktemp)"
  while ! apt-get -o DPkg::Lock::Timeout="$apt_lock_wait_seconds" "$@" 2>"$errors"; do
    if ! grep -qiE 'could not get lock|unable to lock|unable to acquire' "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    sleep 5
  done
  cat "$errors" >&2
  rm -f "$errors"
}

# Prints a deb-src stanza for each enabled deb822 stanza whose Types has deb
# and not deb-src already: its fields, continuation lines (an inline key) and
# all, with Types: deb-src in place of its own. Comments are left out.
# shellcheck disable=SC2016
deb_src_stanzas='
  function flush() {
    if (types ~ /(^|[ \t])deb([ \t]|$)/ && types !~ /(^|[ \t])deb-src([ \t]|$)/ && tolower(enabled) != "no") {
      if (printed) print ""
      print "Types: deb-src" fields
      printed = 1
    }
    types = ""; enabled = ""; fields = ""; field = ""
  }
  FNR == 1 { flush() }
  /^#/ { next }
  /^[ \t]*$/ { flush(); next }
  /^[ \t]/ { if (field == "types") types = types " " $0; else fields = fields "\n" $0; next }
  {
    name = tolower(substr($0, 1, index($0, ":") - 1))
    value = substr($0, index($0, ":") + 1)
    gsub(/^[ \t]+|[ \t]+$/, "", value)
    field = name
    if (name == "types") types = value
    else {
      if (name == "enabled") enabled = value
      fields = fields "\n" $0
    }
  }
  END { flush() }
'

# The name under which add_source_entries writes, beside the machine's own.
source_entries_name=veltrix-deb-src

# Adds a deb-src entry for each enabled deb entry of apt's own configuration:
# the same URIs, suites, components and keys, so that "apt-get source" reaches
# exactly the archives (mirror, proxy or snapshot) the machine installs from.
# One-line entries (sources.list, *.list) go to $source_entries_name.list,
# deb822 stanzas (*.sources) to $source_entries_name.sources, both in apt's
# directory of parts; nothing else of apt's configuration changes.
add_source_entries() {
  local list parts
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  local one_line=() deb822=() file
  [ -f "$list" ] && one_line+=("$list")
  for file in "$parts"/*.list; do
    [ -f "$file" ] && [ "$(basename "$file" .list)" != "$source_entries_name" ] && one_line+=("$file")
  done
  for file in "$parts"/*.sources; do
    [ -f "$file" ] && [ "$(basename "$file" .sources)" != "$source_entries_name" ] && deb822+=("$file")
  done

  local entries
  if [ ${#one_line[@]} -gt 0 ]; then
    entries="$(sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "${one_line[@]}")"
    [ -n "$entries" ] && printf '%s\n' "$entries" >"$parts/$source_entries_name.list"
  fi
  if [ ${#deb822[@]} -gt 0 ]; then
    entries="$(awk "$deb_src_stanzas" "${deb822[@]}")"
    [ -n "$entries" ] && printf '%s\n' "$entries" >"$parts/$source_entries_name.sources"
  fi
  return 0
}

# build DIR BUILD_TYPE [cmake options...]
build() {
  local dir="$1" type="$2"
  shift 2
  cmake -S "$repo_root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
