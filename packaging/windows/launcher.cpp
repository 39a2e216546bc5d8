// What the sign-in start entry runs. Windows opens no console for this GUI
// program; it starts the console service from its own folder with a console
// that has no window and its standard error in "service.log" beside the state
// file, where the user can find the service's lines. It exits with a failure
// when the service ends within its first second (the port is taken, say), and
// adds a line that says so to the log.
//
// With --stop it ends every copy of that service program instead, for the
// installer and the uninstaller. Ending it loses nothing: the service has
// saved every change of its state, in one atomic replace, by the time it
// answers the request that made it.
#include "config.h"
#include "log.h"
#include "log_file_windows.h"
#include "platform.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr wchar_t serviceFileName[] = L"veltrix-service.exe";
constexpr DWORD stopWaitMs = 10000;
constexpr char logFileName[] = "service.log";
// A log that has passed this at start becomes "service.log.1", so that two
// files of about this size are all the log ever takes.
constexpr std::uint64_t logRotateBytes = 1 << 20;
// A service that ends this soon did not get to serve: it could not bind the port.
constexpr DWORD startupWindowMs = 1000;

std::wstring ownFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

bool isSamePath(const std::wstring& left, const std::wstring& right) {
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

std::wstring imagePath(HANDLE process) {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size))
        return {};
    path.resize(size);
    return path;
}

// The log beside the state file, its directory created as the service would;
// nullptr when there is none to be had, and the service then starts without one.
HANDLE openServiceLog() {
    const std::string stateDirectory = veltrix::platform::parentDirectory(veltrix::resolveStateFilePath());
    if (!veltrix::platform::createPrivateDirectories(stateDirectory))
        return nullptr;
    const std::uintptr_t log = veltrix::platform::openRotatedLogForChild(
        veltrix::platform::appendPath(stateDirectory, logFileName), logRotateBytes);
    return reinterpret_cast<HANDLE>(log);
}

void appendLogLine(HANDLE log, const std::string& message) {
    const std::string line = veltrix::logLinePrefix + message + "\n";
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool startService(const std::wstring& servicePath) {
    std::wstring commandLine = L"\"" + servicePath + L"\"";
    const HANDLE log = openServiceLog();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (log != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = log;
        startup.hStdError = log;
    }
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(servicePath.c_str(), commandLine.data(), nullptr, nullptr, log != nullptr,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    bool serving = started;
    if (started) {
        CloseHandle(process.hThread);
        DWORD status = 0;
        if (WaitForSingleObject(process.hProcess, startupWindowMs) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process.hProcess, &status)) {
            serving = false;
            if (log != nullptr)
                appendLogLine(log, "Veltrix Service ended within a second of its start, with exit status " +
                                       std::to_string(status) + ".");
        }
        CloseHandle(process.hProcess);
    } else if (log != nullptr) {
        appendLogLine(log, "Veltrix Service could not be started.");
    }
    if (log != nullptr)
        CloseHandle(log);
    return serving;
}

// Copies started from another folder, and other users' copies, are left alone.
bool stopService(const std::wstring& servicePath) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    bool stoppedAll = true;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (!isSamePath(entry.szExeFile, serviceFileName))
            continue;
        const HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process == nullptr)
            continue;
        if (isSamePath(imagePath(process), servicePath)) {
            const bool stopped =
                TerminateProcess(process, 1) && WaitForSingleObject(process, stopWaitMs) == WAIT_OBJECT_0;
            stoppedAll = stoppedAll && stopped;
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return stoppedAll;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    const std::wstring servicePath = ownFolder() + serviceFileName;
    const bool stop = std::strcmp(commandLine, "--stop") == 0;
    return (stop ? stopService(servicePath) : startService(servicePath)) ? 0 : 1;
}
