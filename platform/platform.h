// The few operating-system calls the service makes, one POSIX and one Windows side.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veltrix::platform {

// Every path is UTF-8 text; the Windows side hands it to the system as UTF-16.

// Environment, as UTF-8 text (on Windows read from the UTF-16 block).
std::optional<std::string> environmentValue(const char* name);

// Current working directory; empty when it cannot be determined.
std::string currentDirectory();

// The platform's path-append rule: one separator between the parts unless the
// left part is empty or already ends in a separator (or, on Windows, is a bare drive).
std::string appendPath(const std::string& left, const std::string& right);

// Directory part of a path, empty when the path has none.
std::string parentDirectory(const std::string& path);

enum class PathStatus { missing, present, unknown };
PathStatus pathStatus(const std::string& path);

// Whole file into `contents`; false when it cannot be opened or read, or is not
// a regular file of at most `maximumBytes`. A final symbolic link is not
// followed and opening never blocks (a FIFO or device is refused). A file that
// others could read is narrowed to its owner.
bool readPrivateFile(const std::string& path, std::size_t maximumBytes, std::string& contents);

// Creates the directory and its missing ancestors, new ones readable by the owner only.
bool createPrivateDirectories(const std::string& directory);

// Removes the file; true when it is gone (also when it was never there).
bool removeFile(const std::string& path);

enum class WriteResult { ok, openFailed, writeFailed };

// Creates `path` as a new file readable by the owner only, writes every byte
// and flushes it to the storage device before closing. Whatever was at `path`
// (a leftover, or a link planted there) is removed first, never written through.
WriteResult writePrivateFileDurably(const std::string& path, const std::string& bytes);

// Renames `from` onto `to` in one atomic step, replacing `to` even when it is
// read-only, then flushes the directory entry.
bool replaceFileAtomically(const std::string& from, const std::string& to);

// Bytes from the operating system's cryptographic random source.
bool fillSecureRandom(unsigned char* buffer, std::size_t size);

// Asks the desktop to open an http or https URL, without any shell in between.
bool openUrlInBrowser(const std::string& url);

// Standard error writes bytes as given: no carriage return added on Windows.
void makeStandardErrorBinary();

// Installs `handler` for interrupt and termination requests.
void installStopHandler(void (*handler)(int));

// Listening socket options: the address may be reused after a restart, but never
// shared with a second process listening at the same time.
void useExclusiveAddress(std::uintptr_t socketHandle);

// A one-way flag that a signal handler raises and one thread waits for.
// Raising it is final and safe from a signal handler.
struct Waker {
    std::atomic<bool> raised{false};
    std::intptr_t readHandle = -1;
    std::intptr_t writeHandle = -1;
};
bool openWaker(Waker& waker);
void raiseWaker(Waker& waker);
// Blocks until the waker is raised, without waking in between.
void waitForWaker(Waker& waker);

// True when some process listens on the loopback port (a connection to it
// succeeds and is not a connection of the probe to itself).
bool isLoopbackPortListening(int port);

// The listening socket that the user's service manager hands the service
// (Linux: systemd's socket activation, LISTEN_PID and LISTEN_FDS with the
// socket as descriptor 3). `none` when nothing was handed (also on Windows);
// `unfit` when what was handed is not one listening TCP socket bound to
// `address` and `port` (another address, another port, a datagram socket,
// more than one socket), with `handed` saying what it is. Reads the
// variables once and removes them from the environment. Never throws.
struct HandedListener {
    enum class State { none, usable, unfit };
    State state = State::none;
    std::uintptr_t handle = 0;
    std::string handed;
};
HandedListener handedListener(const char* address, int port);
// Raises the soft limit of open descriptors to the hard one; returns the limit.
std::size_t raiseOpenFileLimit();

// Closes a socket, shut first in both directions so that a wait on it
// elsewhere ends instead of hanging.
void closeConnection(std::uintptr_t socketHandle);

// Who is at the other end of a loopback TCP connection: ownUser when its
// process runs as the current user or as the system's administrative account
// (root, LocalSystem); otherUser when it runs as anyone else or no live socket
// is there any more (the client has gone); unknown when the lookup could not
// run (no descriptor, no memory), which says nothing about the client.
// Never throws.
enum class PeerOwner { ownUser, otherUser, unknown };
PeerOwner peerOwner(std::uintptr_t socketHandle);

// Replaces the owner check (tests make it fail); returns the one it replaced.
using PeerUserCheck = PeerOwner (*)(std::uintptr_t socketHandle);
PeerUserCheck replacePeerUserCheck(PeerUserCheck check);

// Listeners on one port beyond what any development server opens (one per
// address and family, or one per worker with SO_REUSEPORT): where the system
// can only list every listener (Windows), a port that holds more is refused
// without looking at the rest, so that a lookup stays short whatever another
// user of the machine opens.
inline constexpr std::size_t maximumListenersOnAPort = 256;

// A page served from this machine, as its browser reached it: the IPv4
// loopback address of its host (127.0.0.1 for "localhost"), ::1 (for "[::1]"
// and "localhost"), and its port.
struct LoopbackPage {
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    bool ipv6 = false;
    std::uint16_t port = 0;
};

// Who may serve a page of `page`: every socket at the address and port where
// its browser reached it. The listeners on its port that a browser connecting
// to the page's address could have reached (bound to that address, to its
// family's wildcard, to their v4-mapped forms, and to :: for IPv4 unless it
// is IPv6-only), and the connected sockets whose local end is that address
// (the IPv4 address, also in its v4-mapped form, or ::1) and port: a
// connection that a server kept after closing its listener still answers the
// browser, whoever listens there now. ownUser when a listener of the current
// user could have served the page and every one of those sockets is the
// current user's; otherUser when any of them is not, root (LocalSystem)
// included unless the service runs as root itself: the system account
// creates the listeners that it hands to services of other accounts (socket
// activation, http.sys); a socket that no process holds any more (TIME-WAIT,
// or closed by its process) counts for no one; nobody when no listener could
// have served it and no one else holds a connection there (a listener of the
// owner on another address vouches for nothing); crowded (Windows) when the
// port holds more listeners than maximumListenersOnAPort; unknown when the
// lookup could not run. Looked up afresh at each call. Linux asks the kernel,
// for each address, for the listener that a connection arriving there would
// reach, and has it walk its table of connections once with a filter by
// local end (a millisecond or more: the walk takes time with the table's size
// and with every connection on the machine, though only those at the page's
// address are answered, and reading them stops at the first of another
// user's); Windows reads the tables of listeners and connections. Never throws.
enum class PortOwner { ownUser, otherUser, nobody, crowded, unknown };
PortOwner loopbackListenerOwner(const LoopbackPage& page);

// What holds a loopback TCP port that the service could not bind, for the log
// line that names it.
enum class PortHolderKind {
    // Nothing listens there (the address is not available, or a connection
    // held the port for a moment).
    nobody,
    // Another copy of this program.
    thisProgram,
    // Another program of this user.
    otherProgram,
    // A program of another user of the machine.
    otherUser,
    unknown,
};
struct PortHolder {
    PortHolderKind kind = PortHolderKind::unknown;
    // 0 when it cannot be told (another user's processes may be hidden).
    std::uint32_t processId = 0;
    // The holder's executable, when it can be told.
    std::string program;
    // The holder's user name, for otherUser, when it can be told.
    std::string user;
};
// Who listens where a connection to 127.0.0.1 on `port` arrives. Never throws.
PortHolder loopbackPortHolder(std::uint16_t port);

}  // namespace veltrix::platform
