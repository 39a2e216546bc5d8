// What the sign-in start entry runs. Windows opens no console for this GUI
// program; it starts the console service from its own folder with a console
// that has no window, then exits.
//
// With --stop it ends every copy of that service program instead, for the
// installer and the uninstaller. Ending it loses nothing: the service has
// saved every change of its state, in one atomic replace, by the time it
// answers the request that made it.
#include <windows.h>
#include <tlhelp32.h>

#include <cstring>
#include <string>

namespace {

constexpr wchar_t serviceFileName[] = L"veltrix-service.exe";
constexpr DWORD stopWaitMs = 10000;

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

bool startService(const std::wstring& servicePath) {
    std::wstring commandLine = L"\"" + servicePath + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(servicePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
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
