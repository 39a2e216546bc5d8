#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace veltrix::platform {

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

std::wstring wideFromUtf8(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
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

PathStatus pathStatus(const std::string& path) {
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return PathStatus::present;
    const DWORD error = GetLastError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? PathStatus::missing
                                                                             : PathStatus::unknown;
}

bool readPrivateFile(const std::string& path, std::size_t maximumBytes, std::string& contents) {
    contents.clear();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then no disk file.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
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

bool createPrivateDirectories(const std::string& directory) {
    if (directory.empty())
        return true;
    PrivateSecurity security;
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(directory)) {
        partial /= part;
        const std::string name = partial.string();
        if (part == partial.root_name() || part == partial.root_directory())
            continue;
        if (CreateDirectoryA(name.c_str(), security.get()))
            continue;
        const DWORD existing = GetFileAttributesA(name.c_str());
        if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return false;
    }
    const DWORD attributes = GetFileAttributesA(directory.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool removeFile(const std::string& path) {
    if (DeleteFileA(path.c_str()))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return true;
    // A read-only file refuses; lift the flag and try once more.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) && DeleteFileA(path.c_str());
}

WriteResult writePrivateFileDurably(const std::string& path, const std::string& bytes) {
    // DeleteFile removes a link itself; CREATE_NEW never opens an existing file.
    PrivateSecurity security;
    DeleteFileA(path.c_str());
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    if (MoveFileExA(from.c_str(), to.c_str(), flags))
        return true;
    const DWORD moveError = GetLastError();
    // A read-only file refuses to be replaced; lift the flag rather than delete it.
    const DWORD attributes = GetFileAttributesA(to.c_str());
    if (moveError != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return false;
    if (!SetFileAttributesA(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
        return false;
    return MoveFileExA(from.c_str(), to.c_str(), flags) != 0;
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

void lengthenListenQueue(std::uintptr_t) {
    // Windows keeps the queue length of the first listen(); the build sets it to
    // SOMAXCONN through CPPHTTPLIB_LISTEN_BACKLOG instead.
}

bool openWaker(Waker& waker) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return false;
    waker.readHandle = reinterpret_cast<std::intptr_t>(event);
    return true;
}

void closeWaker(Waker& waker) {
    if (waker.readHandle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(waker.readHandle));
    waker.readHandle = -1;
}

void raiseWaker(Waker& waker) {
    waker.raised.store(true);
    if (waker.readHandle != -1)
        SetEvent(reinterpret_cast<HANDLE>(waker.readHandle));
}

void waitForWaker(Waker& waker, int timeoutMs) {
    if (!waker.raised.load())
        WaitForSingleObject(reinterpret_cast<HANDLE>(waker.readHandle),
                            timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
}

AcceptResult acceptConnection(std::uintptr_t listener, std::uintptr_t& connection) {
    const SOCKET socket = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (socket != INVALID_SOCKET) {
        connection = static_cast<std::uintptr_t>(socket);
        return AcceptResult::accepted;
    }
    switch (WSAGetLastError()) {
        case WSAECONNRESET:
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSAEWOULDBLOCK:
        case WSAEINTR:
        case WSAENETDOWN:
            return AcceptResult::transientFailure;
        default:
            return AcceptResult::listenerFailed;
    }
}

void deferAcceptUntilData(std::uintptr_t) {}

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

SocketWait waitForSocket(std::uintptr_t socketHandle, bool forWriting, int timeoutMs, Waker& waker) {
    // WSAPoll cannot wait for an event as well, so the waker is looked at between short slices.
    using Clock = std::chrono::steady_clock;
    constexpr long long sliceMs = 100;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    WSAPOLLFD entry{static_cast<SOCKET>(socketHandle), static_cast<SHORT>(forWriting ? POLLWRNORM : POLLRDNORM), 0};
    for (;;) {
        if (waker.raised.load())
            return SocketWait::woken;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int ready = WSAPoll(&entry, 1, static_cast<INT>(left < 0 ? 0 : (left < sliceMs ? left : sliceMs)));
        if (ready < 0)
            return SocketWait::failed;
        if (ready > 0)
            return SocketWait::ready;
        if (left <= sliceMs)
            return SocketWait::timedOut;
    }
}

long receiveSome(std::uintptr_t socketHandle, char* buffer, std::size_t size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    return recv(static_cast<SOCKET>(socketHandle), buffer, chunk, 0);
}

long sendSome(std::uintptr_t socketHandle, const char* data, std::size_t size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    return send(static_cast<SOCKET>(socketHandle), data, chunk, 0);
}

namespace {

// Winsock has no per-call flag for not waiting: the socket is made
// non-blocking for the one call.
template <typename Call>
long withoutWaiting(std::uintptr_t socketHandle, Call call) {
    u_long on = 1;
    u_long off = 0;
    if (ioctlsocket(static_cast<SOCKET>(socketHandle), FIONBIO, &on) != 0)
        return -1;
    const long result = call();
    ioctlsocket(static_cast<SOCKET>(socketHandle), FIONBIO, &off);
    return result;
}

}  // namespace

long receiveWithoutWaiting(std::uintptr_t socketHandle, char* buffer, std::size_t size, bool peek) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    return withoutWaiting(socketHandle,
                          [&] { return static_cast<long>(recv(static_cast<SOCKET>(socketHandle), buffer, chunk, peek ? MSG_PEEK : 0)); });
}

long sendWithoutWaiting(std::uintptr_t socketHandle, const char* data, std::size_t size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    return withoutWaiting(socketHandle,
                          [&] { return static_cast<long>(send(static_cast<SOCKET>(socketHandle), data, chunk, 0)); });
}

SocketWait waitForAnySocket(const std::uintptr_t* sockets, bool* ready, std::size_t count, int timeoutMs, Waker& waker) {
    // As waitForSocket: the waker is looked at between short slices.
    using Clock = std::chrono::steady_clock;
    constexpr long long sliceMs = 100;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<WSAPOLLFD> entries(count);
    for (std::size_t i = 0; i < count; ++i)
        entries[i] = {static_cast<SOCKET>(sockets[i]), POLLRDNORM, 0};
    for (;;) {
        if (waker.raised.load())
            return SocketWait::woken;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int found = WSAPoll(entries.data(), static_cast<ULONG>(count),
                                  static_cast<INT>(left < 0 ? 0 : (left < sliceMs ? left : sliceMs)));
        if (found < 0)
            return SocketWait::failed;
        if (found > 0) {
            for (std::size_t i = 0; i < count; ++i)
                ready[i] = entries[i].revents != 0;
            return SocketWait::ready;
        }
        if (left <= sliceMs)
            return SocketWait::timedOut;
    }
}

void stopSending(std::uintptr_t socketHandle) {
    shutdown(static_cast<SOCKET>(socketHandle), SD_SEND);
}

void abortConnection(std::uintptr_t socketHandle) {
    shutdown(static_cast<SOCKET>(socketHandle), SD_BOTH);
}

void closeConnection(std::uintptr_t socketHandle) {
    shutdown(static_cast<SOCKET>(socketHandle), SD_BOTH);
    closesocket(static_cast<SOCKET>(socketHandle));
}

bool socketAddress(std::uintptr_t socketHandle, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    int length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    const SOCKET socket = static_cast<SOCKET>(socketHandle);
    if ((peer ? getpeername(socket, generic, &length) : getsockname(socket, generic, &length)) != 0)
        return false;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(generic, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    ip = host;
    port = std::atoi(service);
    return true;
}

namespace {

// The process that owns the IPv4 TCP connection from `local` to `remote`; 0 when none is found.
DWORD owningProcess(const sockaddr_in& local, const sockaddr_in& remote) {
    std::string table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        table.resize(size);
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR)
            break;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            return 0;
        size += 4096;  // the table may grow between the calls
    }
    if (table.size() < sizeof(MIB_TCPTABLE_OWNER_PID))
        return 0;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (row.dwLocalAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == local.sin_port &&
            row.dwRemoteAddr == remote.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == remote.sin_port)
            return row.dwOwningPid;
    }
    return 0;
}

// The user of a process's token, as a string SID; empty when it cannot be read.
std::wstring processUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    std::wstring user;
    LPWSTR sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        user = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return user;
}

}  // namespace

bool systemPeerUserCheck(std::uintptr_t socketHandle) {
    // The peer's connection is the row whose local end is our remote end.
    sockaddr_in local{};
    sockaddr_in remote{};
    int localLength = sizeof local;
    int remoteLength = sizeof remote;
    const SOCKET socket = static_cast<SOCKET>(socketHandle);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 || local.sin_family != AF_INET)
        return false;
    const DWORD pid = owningProcess(remote, local);
    if (pid == 0)
        return false;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    const std::wstring peer = processUser(process);
    CloseHandle(process);
    static const std::wstring self = processUser(GetCurrentProcess());
    constexpr wchar_t localSystem[] = L"S-1-5-18";
    return !peer.empty() && (peer == self || peer == localSystem);
}

bool interruptListener(std::uintptr_t) {
    // Winsock has no way to end another thread's accept() short of closing the
    // socket, which is the library's to close.
    return false;
}

}  // namespace veltrix::platform
