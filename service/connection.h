// The HTTP server with the service's own loop over each accepted connection.
#pragma once

#include "platform.h"

#include <httplib.h>

namespace veltrix {

// Workaround (cpp-httplib 0.11.4): the library keeps a connection alive after any
// answer, also after a refusal made before the body was read: what follows on
// the socket would be parsed as the next request. Its keep-alive wait also
// wakes every 10 ms. This server runs the library's request parser and router,
// but decides itself when a connection ends: after an answer marked with
// closeConnectionAfterAnswer, when idle for the keep-alive time, and at once on
// shutdown().
class ApiServer : public httplib::Server {
public:
    ApiServer();
    ~ApiServer() override;

    // Closes the listener and ends every connection that waits for a request.
    void shutdown();

    // The listening socket once bound; invalid before.
    socket_t listeningSocket() const { return svr_sock_; }

private:
    bool process_and_close_socket(socket_t socket) override;

    platform::Waker waker;
};

// Ends the connection of the request being answered on this thread once the
// answer is out; nothing that follows on it is read as a request.
void closeConnectionAfterAnswer();

}  // namespace veltrix
