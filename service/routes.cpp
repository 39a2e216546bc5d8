#include "routes.h"

#include "callback.h"
#include "config.h"
#include "events.h"
#include "platform.h"
#include "response.h"
#include "signin.h"
#include "status.h"
#include "worker_pool.h"

namespace veltrix {

namespace {

constexpr std::size_t maximumRequestsPerConnection = 100;

}  // namespace

int bindListener(ApiServer& server, const char* host, int port) {
    const int boundPort = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    // Workaround (cpp-httplib 0.11.4): it listens with a queue of 5 connections
    // (CPPHTTPLIB_LISTEN_BACKLOG): clients that connect together overflow it
    // and wait a second for the retransmission.
    if (boundPort > 0)
        platform::lengthenListenQueue(server.listeningSocket());
    return boundPort;
}

void applyServerSettings(ApiServer& server) {
    // Workaround (cpp-httplib 0.11.4): its default socket options also set
    // SO_REUSEPORT (SO_REUSEADDR on Windows), which would let a second copy of
    // the service take the same port.
    server.set_socket_options([](socket_t socket) { platform::useExclusiveAddress(socket); });
    // An answer leaves in one write, but events of a stream and the parts of a
    // large answer follow one another; without this each would wait for the
    // client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    // A connection holds its worker while it is kept alive, and requests that
    // wait for the state lock hold theirs: a fixed pool lets them starve /health
    // (the workaround is ElasticWorkerPool).
    server.new_task_queue = [] { return new ElasticWorkerPool(maximumWorkerThreads); };
    server.set_payload_max_length(maximumRequestBodyBytes);
    // The default of 5 requests a connection makes clients reconnect all the time.
    server.set_keep_alive_max_count(maximumRequestsPerConnection);
    // Every refusal and error ends its connection: bytes behind a refused request
    // (its unread body, pipelined requests) are never read as a request.
    server.answerOtherUsersWith(otherUserAnswer);
    server.answerUnknownUsersWith(unknownUserAnswer);
    // An error answer the library made itself gets the API's error document.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            response.set_header("Connection", "close");
            closeConnectionAfterAnswer();
            // Handled has the library set the length of the body given here.
            return completeErrorAnswer(response) ? httplib::Server::HandlerResponse::Handled
                                                          : httplib::Server::HandlerResponse::Unhandled;
        }));
    // Runs once the library has added its own headers, just before the answer is written.
    server.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& response) { removeLibraryHeaders(response); });
}

void registerRoutes(ApiServer& server, RouteContext& context, int listeningPort) {
    server.set_pre_routing_handler([listeningPort](const httplib::Request& request, httplib::Response& response) {
        return refuseForeignRequest(request, response, listeningPort);
    });

    // Every handler marks its connection as answering: from then on it is not
    // one to drop for a new connection.
    auto bound = [&context](void (*handler)(RouteContext&, const httplib::Request&, httplib::Response&)) {
        return [&context, handler](const httplib::Request& request, httplib::Response& response) {
            startAnswering();
            handler(context, request, response);
        };
    };
    auto answering = [](void (*handler)(const httplib::Request&, httplib::Response&)) {
        return [handler](const httplib::Request& request, httplib::Response& response) {
            startAnswering();
            handler(request, response);
        };
    };

    server.Get(healthPath, answering(handleHealth));
    server.Options(healthPath, answering(handlePreflight));
    server.Get(serviceStatusPath, bound(handleServiceStatus));
    server.Options(serviceStatusPath, answering(handlePreflight));
    server.Get(authStatusPath, bound(handleAuthStatus));
    server.Options(authStatusPath, answering(handlePreflight));
    server.Get(authEventsPath, bound(handleAuthEvents));
    server.Options(authEventsPath, answering(handlePreflight));
    server.Post(signInStartPath, bound(handleSignInStart));
    server.Options(signInStartPath, answering(handlePreflight));
    server.Post(signOutPath, bound(handleSignOut));
    server.Options(signOutPath, answering(handlePreflight));
    server.Get(callbackPath, bound(handleSignInCallback));
    server.Options(callbackPath, answering(handlePreflight));
}

}  // namespace veltrix
