// Small helpers shared by the tests: temporary directories, environment
// overrides and whole-file access.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace veltrix::test {

struct TemporaryDirectory {
    std::filesystem::path path;

    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrix-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Sets or unsets a variable for the life of the object.
struct ScopedEnvironment {
    std::string name;
    std::optional<std::string> previous;

    ScopedEnvironment(std::string variable, const std::optional<std::string>& value) : name(std::move(variable)) {
        if (const char* old = std::getenv(name.c_str()))
            previous = old;
        apply(value);
    }
    ~ScopedEnvironment() { apply(previous); }

    void apply(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// A table row's fault ("a space before the colon taken for a name") as the
// name of its test case: the words run together, each capitalised.
inline std::string caseNameOf(const std::string& fault) {
    std::string name;
    bool upper = true;
    for (const char c : fault) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// How long waitUntil sleeps between looks: short beside any limit a test
// waits for, long enough that the waiting thread leaves the core to the
// threads it waits for (a spin would take one of the machine's few cores).
inline constexpr std::chrono::milliseconds pollInterval{1};

// Polls `condition` until it holds or `limit` has passed; whether it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

}  // namespace veltrix::test
