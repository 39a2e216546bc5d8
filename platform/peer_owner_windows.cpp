// Who is at the other end of an accepted loopback connection, on Windows: the
// owning process of the peer's row in the TCP table, and the user of its token.
#include "platform.h"
#include "tcp_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

namespace veltrix::platform {

namespace {

// The connections of one address family with their owning processes; empty
// when the system cannot list them.
std::string connectionTable(ULONG family) {
    std::string table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        table.resize(size);
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR)
            return table;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            return {};
        size += 4096;  // the table may grow between the calls
    }
    return {};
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

std::vector<TcpRow> ipv4Rows() {
    const std::string table = connectionTable(AF_INET);
    std::vector<TcpRow> rows;
    if (table.size() < sizeof(MIB_TCPTABLE_OWNER_PID))
        return rows;
    const auto* list = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < list->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = list->table[i];
        rows.push_back({endOf(row.dwLocalAddr, row.dwLocalPort), endOf(row.dwRemoteAddr, row.dwRemotePort),
                        row.dwState == MIB_TCP_STATE_ESTAB, row.dwOwningPid});
    }
    return rows;
}

// Dual-stack sockets (the default of .NET's and Java's HTTP clients) reach the
// IPv4 listener but are listed here, under their v4-mapped addresses.
std::vector<TcpRow> ipv6Rows() {
    const std::string table = connectionTable(AF_INET6);
    std::vector<TcpRow> rows;
    if (table.size() < sizeof(MIB_TCP6TABLE_OWNER_PID))
        return rows;
    const auto* list = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < list->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = list->table[i];
        rows.push_back({endOf(row.ucLocalAddr, row.dwLocalPort), endOf(row.ucRemoteAddr, row.dwRemotePort),
                        row.dwState == MIB_TCP_STATE_ESTAB, row.dwOwningPid});
    }
    return rows;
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
    sockaddr_in local{};
    sockaddr_in remote{};
    int localLength = sizeof local;
    int remoteLength = sizeof remote;
    const SOCKET socket = static_cast<SOCKET>(socketHandle);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 || local.sin_family != AF_INET)
        return false;
    const TcpEnd service = endOf(local.sin_addr.s_addr, local.sin_port);
    const TcpEnd peer = endOf(remote.sin_addr.s_addr, remote.sin_port);
    DWORD pid = connectionOwner(ipv4Rows(), peer, service);
    if (pid == 0)
        pid = connectionOwner(ipv6Rows(), peer, service);
    if (pid == 0)
        return false;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    const std::wstring peerUser = processUser(process);
    CloseHandle(process);
    static const std::wstring self = processUser(GetCurrentProcess());
    constexpr wchar_t localSystem[] = L"S-1-5-18";
    return !peerUser.empty() && (peerUser == self || peerUser == localSystem);
}

}  // namespace veltrix::platform
