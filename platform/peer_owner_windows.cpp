// Who is at the other end of an accepted loopback connection, and who listens
// or holds connections on a loopback port, on Windows: the owning process of
// the row in the TCP table, and the user of its token.
#include "platform.h"
#include "tcp_owner.h"
#include "text_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::platform {

namespace {

// One TCP table of one address family with the owning processes (`kind`:
// the connections, or every socket); nothing when the system cannot list them.
std::optional<std::string> tcpTable(ULONG family, TCP_TABLE_CLASS kind) {
    std::string table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        table.resize(size);
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, kind, 0);
        if (result == NO_ERROR)
            return table;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            return std::nullopt;
        size += 4096;  // the table may grow between the calls
    }
    return std::nullopt;
}

TcpEnd endOf(DWORD ipv4, DWORD port) {
    TcpEnd end;
    std::memcpy(end.address.data() + 12, &ipv4, 4);  // network order, as in the address
    end.address[10] = end.address[11] = 0xff;
    end.port = ntohs(static_cast<u_short>(port));
    return end;
}

TcpEnd endOf(const UCHAR (&ipv6)[16], DWORD port) {
    TcpEnd end;
    std::memcpy(end.address.data(), ipv6, 16);
    end.port = ntohs(static_cast<u_short>(port));
    return end;
}

RowState rowState(DWORD state) {
    switch (state) {
        case MIB_TCP_STATE_ESTAB:
            return RowState::established;
        case MIB_TCP_STATE_SYN_SENT:
        case MIB_TCP_STATE_SYN_RCVD:
        case MIB_TCP_STATE_FIN_WAIT1:
        case MIB_TCP_STATE_FIN_WAIT2:
        case MIB_TCP_STATE_CLOSE_WAIT:
        case MIB_TCP_STATE_CLOSING:
        case MIB_TCP_STATE_LAST_ACK:
            return RowState::openingOrClosing;
        default:
            return RowState::none;
    }
}

// The rows of a table as the system lays them out: a count, then the rows.
template <typename Table, typename Row, typename Add>
bool forEachRow(const std::optional<std::string>& table, Add add) {
    if (!table)
        return false;
    if (table->size() < sizeof(Table))
        return true;
    const auto* list = reinterpret_cast<const Table*>(table->data());
    const std::size_t room = (table->size() - offsetof(Table, table)) / sizeof(Row);
    for (DWORD i = 0; i < list->dwNumEntries && i < room; ++i)
        add(list->table[i]);
    return true;
}

std::optional<std::vector<TcpRow>> ipv4Rows() {
    std::vector<TcpRow> rows;
    if (!forEachRow<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
            tcpTable(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS), [&rows](const MIB_TCPROW_OWNER_PID& row) {
                rows.push_back({endOf(row.dwLocalAddr, row.dwLocalPort), endOf(row.dwRemoteAddr, row.dwRemotePort),
                                rowState(row.dwState), row.dwOwningPid});
            }))
        return std::nullopt;
    return rows;
}

// Dual-stack sockets (the default of .NET's and Java's HTTP clients) reach the
// IPv4 listener but are listed here, under their v4-mapped addresses.
std::optional<std::vector<TcpRow>> ipv6Rows() {
    std::vector<TcpRow> rows;
    if (!forEachRow<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(
            tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS), [&rows](const MIB_TCP6ROW_OWNER_PID& row) {
                rows.push_back({endOf(row.ucLocalAddr, row.dwLocalPort), endOf(row.ucRemoteAddr, row.dwRemotePort),
                                rowState(row.dwState), row.dwOwningPid});
            }))
        return std::nullopt;
    return rows;
}

// The sockets of both families whose local end is on one port.
struct PortSockets {
    std::vector<TcpListener> listeners;
    std::vector<TcpRow> connections;
};

// Every socket on `port`, from one table of each family that lists listeners
// and connections alike; nothing when either table cannot be read.
std::optional<PortSockets> socketsOnPort(std::uint16_t port) {
    PortSockets sockets;
    const auto add = [&sockets, port](const TcpEnd& local, const TcpEnd& remote, DWORD state, DWORD pid) {
        if (local.port != port)
            return;
        if (state == MIB_TCP_STATE_LISTEN)
            sockets.listeners.push_back({local, pid});
        else
            sockets.connections.push_back({local, remote, rowState(state), pid});
    };
    const bool listed =
        forEachRow<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
            tcpTable(AF_INET, TCP_TABLE_OWNER_PID_ALL),
            [&add](const MIB_TCPROW_OWNER_PID& row) {
                add(endOf(row.dwLocalAddr, row.dwLocalPort), endOf(row.dwRemoteAddr, row.dwRemotePort), row.dwState,
                    row.dwOwningPid);
            }) &&
        forEachRow<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(
            tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_ALL), [&add](const MIB_TCP6ROW_OWNER_PID& row) {
                add(endOf(row.ucLocalAddr, row.dwLocalPort), endOf(row.ucRemoteAddr, row.dwRemotePort), row.dwState,
                    row.dwOwningPid);
            });
    if (!listed)
        return std::nullopt;
    return sockets;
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

// The user of a process, as a string SID; empty when the process cannot be
// opened or its token read, as for the processes of other users.
std::wstring userOfProcess(DWORD pid) {
    if (pid == 0)
        return {};
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return {};
    const std::wstring user = processUser(process);
    CloseHandle(process);
    return user;
}

// The executable of a process, as UTF-8; empty when it cannot be read.
std::string processImage(DWORD pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return {};
    wchar_t path[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(sizeof path / sizeof path[0]);
    const bool read = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    return read ? utf8FromWide(std::wstring(path, size)) : std::string();
}

const std::wstring& ownUser() {
    static const std::wstring self = processUser(GetCurrentProcess());
    return self;
}

constexpr wchar_t localSystem[] = L"S-1-5-18";

}  // namespace

PeerOwner systemPeerUserCheck(std::uintptr_t socketHandle) {
    sockaddr_in local{};
    sockaddr_in remote{};
    int localLength = sizeof local;
    int remoteLength = sizeof remote;
    const SOCKET socket = static_cast<SOCKET>(socketHandle);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return PeerOwner::unknown;
    // A connection that the client has already reset has no client to serve.
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
        return WSAGetLastError() == WSAENOTCONN ? PeerOwner::otherUser : PeerOwner::unknown;
    if (local.sin_family != AF_INET)
        return PeerOwner::otherUser;
    const TcpEnd service = endOf(local.sin_addr.s_addr, local.sin_port);
    const TcpEnd peer = endOf(remote.sin_addr.s_addr, remote.sin_port);
    const auto v4 = ipv4Rows();
    if (!v4)
        return PeerOwner::unknown;
    DWORD pid = connectionOwner(*v4, peer, service);
    if (pid == 0) {
        const auto v6 = ipv6Rows();
        if (!v6)
            return PeerOwner::unknown;
        pid = connectionOwner(*v6, peer, service);
    }
    const std::wstring peerUser = userOfProcess(pid);
    return !peerUser.empty() && (peerUser == ownUser() || peerUser == localSystem) ? PeerOwner::ownUser
                                                                                   : PeerOwner::otherUser;
}

PortHolder loopbackPortHolder(std::uint16_t port) {
    PortHolder holder;
    const auto sockets = socketsOnPort(port);
    if (!sockets)
        return holder;
    const std::vector<TcpListener>& listeners = sockets->listeners;
    const TcpAddress target = v4MappedAddress(127, 0, 0, 1);
    const auto reached = std::find_if(listeners.begin(), listeners.end(), [&](const TcpListener& listener) {
        return reachOf(listener, target) != Reach::no;
    });
    if (reached == listeners.end()) {
        holder.kind = PortHolderKind::nobody;
        return holder;
    }
    // Process 0 is the system's idle process: the table did not say.
    if (reached->holder == 0)
        return holder;
    holder.processId = reached->holder;
    // The installation is the user's own: the same program at the same path
    // is another copy of this one, even where its token cannot be read.
    holder.program = processImage(reached->holder);
    if (!holder.program.empty() && holder.program == processImage(GetCurrentProcessId())) {
        holder.kind = PortHolderKind::thisProgram;
        return holder;
    }
    const std::wstring user = userOfProcess(reached->holder);
    holder.kind = !user.empty() && user == ownUser() ? PortHolderKind::otherProgram : PortHolderKind::otherUser;
    return holder;
}

PortOwner loopbackListenerOwner(const LoopbackPage& page) {
    if (page.port == 0 || (!page.ipv4 && !page.ipv6))
        return PortOwner::nobody;
    const auto sockets = socketsOnPort(page.port);
    if (!sockets)
        return PortOwner::unknown;
    // LocalSystem is not the owner here: http.sys and service hosts listen,
    // and hold the connections they accept, as the system for sites and
    // services of other accounts. The tables do not tell whether a listener
    // on :: is IPv6-only: for an IPv4 page it may have served the page, which
    // counts against another user's and vouches for nothing of the owner's.
    return pageOwner(sockets->listeners, sockets->connections, page, [](std::uint32_t pid) {
        const std::wstring user = userOfProcess(pid);
        return !user.empty() && user == ownUser();
    });
}

}  // namespace veltrix::platform
