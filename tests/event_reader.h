// Reading the auth event stream over a raw connection, the way a client does.
#pragma once

#include "raw_connection.h"
#include "records.h"

#include <optional>
#include <string>

namespace veltrix::test {

// One open stream, read the way a client reads it: the head, then one
// "data:" event at a time.
struct EventReader {
    RawConnection connection;
    std::string head;
    std::string pending;

    explicit EventReader(int port, const std::string& extraHeaders = "") : connection(port, 5) {
        connection.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
        head = connection.receiveHead();
        const auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            pending = head.substr(end + 4);
            head.resize(end + 4);
        }
    }

    // The JSON text of the next event; nothing when the stream ends or stays
    // silent for the receive timeout.
    std::optional<std::string> nextEvent() {
        for (;;) {
            const auto start = pending.find("data: ");
            const auto end = start == std::string::npos ? start : pending.find("\n\n", start);
            if (end != std::string::npos) {
                std::string document = pending.substr(start + 6, end - start - 6);
                pending.erase(0, end + 2);
                return document;
            }
            char buffer[4096];
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::string nextAuthState() {
        const auto event = nextEvent();
        return event ? jsonMember(*event, "authState") : "(no event)";
    }
};

}  // namespace veltrix::test
