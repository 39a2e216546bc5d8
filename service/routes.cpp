#include "routes.h"

#include "callback.h"
#include "config.h"
#include "platform.h"
#include "response.h"
#include "signin.h"
#include "status.h"
#include "worker_pool.h"

#include <optional>

namespace veltrix {

namespace {

// Far above any real number of local clients; a bound all the same, so that a
// flood of connections cannot make threads without limit.
constexpr std::size_t maximumWorkers = 256;

// Bodies of this API are a few hundred bytes; larger ones are refused (413).
constexpr std::size_t maximumPayloadBytes = 1024 * 1024;

constexpr std::size_t maximumRequestsPerConnection = 100;

// The socket that the library last handed to the options callback, which it
// binds and listens on right after.
thread_local std::optional<std::uintptr_t> lastListeningSocket;

}  // namespace

int bindListener(httplib::Server& server, const char* host, int port) {
    lastListeningSocket.reset();
    const int boundPort = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    // The library listens with a queue of 5 connections: clients that connect
    // together overflow it and wait a second for the retransmission.
    if (boundPort > 0 && lastListeningSocket)
        platform::lengthenListenQueue(*lastListeningSocket);
    return boundPort;
}

void applyServerSettings(httplib::Server& server) {
    // The library's default also sets SO_REUSEPORT (SO_REUSEADDR on Windows),
    // which would let a second copy of the service take the same port.
    server.set_socket_options([](socket_t socket) {
        platform::useExclusiveAddress(socket);
        lastListeningSocket = socket;
    });
    // Headers and body leave in separate writes; without this every answer on a
    // kept-alive connection waits for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    // A connection holds its worker while it is kept alive, and requests that
    // wait for the state lock hold theirs: a fixed pool lets them starve /health.
    server.new_task_queue = [] { return new ElasticWorkerPool(maximumWorkers); };
    server.set_payload_max_length(maximumPayloadBytes);
    // The default of 5 requests a connection makes clients reconnect all the time.
    server.set_keep_alive_max_count(maximumRequestsPerConnection);
}

void registerRoutes(httplib::Server& server, RouteContext& context, int listeningPort) {
    server.set_pre_routing_handler([listeningPort](const httplib::Request& request, httplib::Response& response) {
        return refuseForeignRequest(request, response, listeningPort);
    });

    auto bound = [&context](void (*handler)(RouteContext&, const httplib::Request&, httplib::Response&)) {
        return [&context, handler](const httplib::Request& request, httplib::Response& response) {
            handler(context, request, response);
        };
    };

    server.Get(healthPath, handleHealth);
    server.Options(healthPath, handlePreflight);
    server.Get(serviceStatusPath, bound(handleServiceStatus));
    server.Options(serviceStatusPath, handlePreflight);
    server.Get(authStatusPath, bound(handleAuthStatus));
    server.Options(authStatusPath, handlePreflight);
    server.Post(signInStartPath, bound(handleSignInStart));
    server.Options(signInStartPath, handlePreflight);
    server.Post(signOutPath, bound(handleSignOut));
    server.Options(signOutPath, handlePreflight);
    server.Get(callbackPath, bound(handleSignInCallback));
    server.Options(callbackPath, handlePreflight);
}

}  // namespace veltrix
