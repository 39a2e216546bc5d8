#include "platform.h"
#include "log_file_windows.h"
#include "text_windows.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace veltrix::platform {

std::wstring wideFromUtf8(const std::string& text) {
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string utf8FromWide(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                        nullptr);
    return text;
}

namespace {

void (*stopHandler)(int) = nullptr;

// Console close, log-off and shutdown are Windows' termination requests. The
// system ends the process once this returns, so it gives main time to stop.
BOOL WINAPI handleConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT)
        return FALSE;  // the C runtime's SIGINT handler takes it
    if (stopHandler != nullptr)
        stopHandler(SIGTERM);
    Sleep(5000);
    return TRUE;
}

// The shortest limit of the plain path form is CreateDirectory's: MAX_PATH less
// room for an 8.3 file name.
constexpr std::size_t plainPathLimit = MAX_PATH - 12;

// A path for the wide file calls. One that reaches the plain form's limit is
// made absolute and given the extended-length prefix, which every Windows
// version accepts without the long-path policy or a manifest.
std::wstring nativePath(const std::string& path) {
    std::wstring wide = wideFromUtf8(path);
    if (wide.size() < plainPathLimit || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0)
        return wide;
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return wide;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return wide;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// An access list that lets only the current user in: for the state file and
// the directories the service creates for it.
struct PrivateSecurity {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

    PrivateSecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buffer(size, '\0');
        LPWSTR sid = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
            if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr))
                attributes.lpSecurityDescriptor = descriptor;
            LocalFree(sid);
        }
        CloseHandle(token);
    }
    ~PrivateSecurity() {
        if (descriptor != nullptr)
            LocalFree(descriptor);
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // Without a descriptor the object inherits its parent's list, which for the
    // user's local application data folder admits only the user and the system.
    SECURITY_ATTRIBUTES* get() { return descriptor != nullptr ? &attributes : nullptr; }
};

}  // namespace

std::optional<std::string> environmentValue(const char* name) {
    // The C runtime's narrow environment is in the ANSI code page, which cannot
    // hold every name a user profile may have; the process block is UTF-16.
    const std::wstring wideName = wideFromUtf8(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return utf8FromWide(value);
        }
        value.resize(length);  // the size needed, terminator included
    }
}

std::string currentDirectory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0)
        return {};
    std::wstring directory(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, directory.data());
    if (length == 0 || length >= size)
        return {};
    directory.resize(length);
    return utf8FromWide(directory);
}

// std::filesystem::path keeps UTF-16 on Windows: given wide text it joins and
// splits without passing through the ANSI code page.
std::string appendPath(const std::string& left, const std::string& right) {
    // The platform's own rule: a bare drive stays drive-relative ("D:" and "x"
    // give "D:x"), and no separator follows a trailing one.
    return utf8FromWide((std::filesystem::path(wideFromUtf8(left)) / wideFromUtf8(right)).wstring());
}

std::string parentDirectory(const std::string& path) {
    return utf8FromWide(std::filesystem::path(wideFromUtf8(path)).parent_path().wstring());
}

PathStatus pathStatus(const std::string& path) {
    if (GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return PathStatus::present;
    const DWORD error = GetLastError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? PathStatus::missing
                                                                             : PathStatus::unknown;
}

bool readPrivateFile(const std::string& path, std::size_t maximumBytes, std::string& contents) {
    contents.clear();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then no disk file.
    const HANDLE file = CreateFileW(nativePath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    LARGE_INTEGER size{};
    bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
              (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
              GetFileSizeEx(file, &size) && static_cast<unsigned long long>(size.QuadPart) <= maximumBytes;
    char buffer[16384];
    while (ok) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        ok = contents.size() + read <= maximumBytes;
        if (ok)
            contents.append(buffer, read);
    }
    CloseHandle(file);
    if (!ok)
        contents.clear();
    return ok;
}

namespace {

bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool createPrivateDirectories(const std::string& directory) {
    if (directory.empty())
        return true;
    PrivateSecurity security;
    // The parts are taken from the plain form; each step gets the long form
    // once it reaches the limit.
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(wideFromUtf8(directory))) {
        partial /= part;
        if (part == partial.root_name() || part == partial.root_directory())
            continue;
        const std::wstring name = nativePath(utf8FromWide(partial.wstring()));
        if (!CreateDirectoryW(name.c_str(), security.get()) && !isDirectory(name))
            return false;
    }
    return isDirectory(nativePath(directory));
}

bool removeFile(const std::string& path) {
    const std::wstring name = nativePath(path);
    if (DeleteFileW(name.c_str()))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return true;
    // A read-only file refuses; lift the flag and try once more.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(name.c_str());
}

WriteResult writePrivateFileDurably(const std::string& path, const std::string& bytes) {
    // DeleteFile removes a link itself; CREATE_NEW never opens an existing file.
    PrivateSecurity security;
    const std::wstring name = nativePath(path);
    DeleteFileW(name.c_str());
    const HANDLE file =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return WriteResult::openFailed;
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        DWORD chunk = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
        ok = WriteFile(file, bytes.data() + written, size, &chunk, nullptr) && chunk > 0;
        written += chunk;
    }
    ok = ok && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    return ok ? WriteResult::ok : WriteResult::writeFailed;
}

bool replaceFileAtomically(const std::string& from, const std::string& to) {
    constexpr DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const std::wstring source = nativePath(from);
    const std::wstring target = nativePath(to);
    if (MoveFileExW(source.c_str(), target.c_str(), flags))
        return true;
    const DWORD moveError = GetLastError();
    // A read-only file refuses to be replaced; lift the flag rather than delete it.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (moveError != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return false;
    if (!SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
        return false;
    return MoveFileExW(source.c_str(), target.c_str(), flags) != 0;
}

std::uintptr_t openRotatedLogForChild(const std::string& path, std::uint64_t rotateAtBytes) {
    const std::wstring name = nativePath(path);
    WIN32_FILE_ATTRIBUTE_DATA information{};
    if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &information) &&
        ((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow) > rotateAtBytes)
        MoveFileExW(name.c_str(), nativePath(path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    PrivateSecurity security;
    SECURITY_ATTRIBUTES* attributes = security.get();
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (attributes != nullptr)
        attributes->bInheritHandle = TRUE;
    else
        attributes = &inheritable;
    // Append-only: every write of the service and the launcher lands at the end.
    const HANDLE file = CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                    FILE_SHARE_DELETE, attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uintptr_t>(file);
}

bool fillSecureRandom(unsigned char* buffer, std::size_t size) {
    return BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool openUrlInBrowser(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return false;
    // ShellExecute hands the URL to the default browser without a command line.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wideFromUtf8(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

void makeStandardErrorBinary() {
    _setmode(_fileno(stderr), _O_BINARY);
}

void installStopHandler(void (*handler)(int)) {
    stopHandler = handler;
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
    SetConsoleCtrlHandler(handleConsoleEvent, TRUE);
}

void useExclusiveAddress(std::uintptr_t socketHandle) {
    // SO_REUSEADDR would let another process take the port over on Windows.
    const BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socketHandle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

bool openWaker(Waker& waker) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return false;
    waker.readHandle = reinterpret_cast<std::intptr_t>(event);
    return true;
}

void raiseWaker(Waker& waker) {
    waker.raised.store(true);
    if (waker.readHandle != -1)
        SetEvent(reinterpret_cast<HANDLE>(waker.readHandle));
}

void waitForWaker(Waker& waker) {
    if (!waker.raised.load())
        WaitForSingleObject(reinterpret_cast<HANDLE>(waker.readHandle), INFINITE);
}

bool isLoopbackPortListening(int port) {
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listening = connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(socket);
    return listening;
}

std::size_t raiseOpenFileLimit() {
    // Sockets are handles on Windows, without a per-process limit to raise.
    return 16384;
}

void closeConnection(std::uintptr_t socketHandle) {
    shutdown(static_cast<SOCKET>(socketHandle), SD_BOTH);
    closesocket(static_cast<SOCKET>(socketHandle));
}

// Windows has no service manager that hands a program its socket.
HandedListener handedListener(const char*, int) {
    return HandedListener{};
}

}  // namespace veltrix::platform
