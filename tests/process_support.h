// Starting the built service binary as a child process for process tests.
#pragma once

#include "log.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltrix::test {

// What the service writes on standard error once it holds its port.
inline const std::string startLine =
    std::string(logLinePrefix) + "Starting Veltrix Service on http://127.0.0.1:45981\n";

// A numeric field of /proc/PID/status ("VmRSS", "VmHWM" in KiB, "Threads");
// -1 when the process or the field is not there.
inline long processStatusField(pid_t pid, const std::string& field) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 2));
}

// A child process that the test owns. Its pid is positive once started and
// stays -1 when the start failed: every signal and wait goes to that one
// positive pid, never to -1 (every process, or any child).
struct ServiceProcess {
    pid_t pid = -1;
    std::string stderrPath;
    std::string stdoutPath;
    int exitStatus = -1;

    // Starts `binary` with `arguments` and the current environment plus `overrides`
    // (an empty value removes the variable); its standard error goes to
    // `outputPrefix`.err and its standard output to `outputPrefix`.out. The
    // `handedSockets` are handed over as a service manager hands them: as
    // descriptors 3, 4, ..., with LISTEN_FDS and LISTEN_PID saying so.
    ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& overrides,
                   const std::string& outputPrefix, std::vector<std::string> arguments = {},
                   const std::vector<int>& handedSockets = {})
        : stderrPath(outputPrefix + ".err"), stdoutPath(outputPrefix + ".out") {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!overrides.count(name) && name != "LISTEN_FDS" && name != "LISTEN_PID")
                environment.push_back(text);
        }
        for (const auto& [name, value] : overrides)
            if (!value.empty())
                environment.push_back(name + "=" + value);
        // LISTEN_PID names the process that takes the sockets, known only
        // once it is forked: its digits go in the room left here.
        constexpr std::size_t pidRoom = 20;
        if (!handedSockets.empty()) {
            environment.push_back("LISTEN_FDS=" + std::to_string(handedSockets.size()));
            environment.push_back("LISTEN_PID=" + std::string(pidRoom, '\0'));
        }
        std::vector<char*> envp;
        for (auto& text : environment)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string program = binary;
        std::vector<char*> argv{program.data()};
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (!handedSockets.empty()) {
            startHanding(program, argv, envp, environment.back().data() + environment.back().size() - pidRoom,
                         handedSockets);
            return;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = -1;
        const int error = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0 || child <= 0) {
            ADD_FAILURE() << "could not start " << binary << ": " << std::strerror(error);
            return;
        }
        pid = child;
    }

    // Between fork and exec only async-signal-safe calls: the test is threaded.
    void startHanding(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp, char* pidDigits,
                      const std::vector<int>& handedSockets) {
        const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Above every descriptor the sockets go to, so that no dup2 overwrites one still to be handed.
        std::vector<int> moved;
        for (const int socket : handedSockets)
            moved.push_back(::fcntl(socket, F_DUPFD_CLOEXEC, 100));
        const pid_t child = ::fork();
        if (child == 0) {
            char digits[20];
            std::size_t count = 0;
            for (pid_t left = ::getpid(); left > 0; left /= 10)
                digits[count++] = static_cast<char>('0' + left % 10);
            for (std::size_t i = 0; i < count; ++i)
                pidDigits[i] = digits[count - 1 - i];
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (std::size_t i = 0; i < moved.size(); ++i)
                ::dup2(moved[i], static_cast<int>(3 + i));
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
        for (const int socket : moved)
            ::close(socket);
        if (child <= 0) {
            ADD_FAILURE() << "could not start " << program << ": " << std::strerror(errno);
            return;
        }
        pid = child;
    }

    ~ServiceProcess() {
        if (sendSignal(SIGKILL))
            reap(0);
    }

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string errorOutput() const { return readFile(stderrPath); }
    std::string standardOutput() const { return readFile(stdoutPath); }

    // Signals the process while it has not been reaped; false when there is none.
    bool sendSignal(int signalNumber) const {
        return pid > 0 && exitStatus < 0 && ::kill(pid, signalNumber) == 0;
    }

    // Polls until the process has ended; false if it is still running at the deadline.
    bool waitForExit(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (stillRunning()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exitStatus >= 0;
    }

    // Reaps the process once it has ended, keeping its exit status.
    bool stillRunning() { return reap(WNOHANG) == 0; }

private:
    // waitpid on our own pid only; records the exit status when it reaps.
    // Returns waitpid's result: the pid once reaped, 0 while running, -1 without a process.
    pid_t reap(int options) {
        if (pid <= 0 || exitStatus >= 0)
            return -1;
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
        }
        if (reaped == pid)
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return reaped;
    }
};

// True when something listens on the loopback port. The service's port lies in
// the range the kernel picks client ports from, so a connection attempt while
// nothing listens can connect to itself and hold the port that the service is
// about to bind; such a connection is closed at once and counts as nothing.
inline bool isListening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (listening && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        listening = local.sin_port != address.sin_port;
    ::close(fd);
    return listening;
}

// Polls GET /health on the port until it answers 200.
inline bool waitForHealth(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!isListening(port)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (auto result = client.Get("/health"); result && result->status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace veltrix::test
