#include "routes.h"

#include "callback.h"
#include "config.h"
#include "connection_facts.h"
#include "events.h"
#include "platform.h"
#include "response.h"
#include "signin.h"
#include "status.h"
#include "worker_pool.h"

namespace veltrix {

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
    // Requests that wait for the state lock hold their workers: a fixed pool
    // would let them starve one another (the workaround is ElasticWorkerPool).
    server.new_task_queue = [] { return new ElasticWorkerPool(maximumWorkerThreads); };
    server.set_payload_max_length(maximumRequestBodyBytes);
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

    auto bound = [&context](void (*handler)(RouteContext&, const httplib::Request&, httplib::Response&)) {
        return [&context, handler](const httplib::Request& request, httplib::Response& response) {
            handler(context, request, response);
        };
    };
    // Every request is answered on the server's loop, where nothing may wait.
    // The state-changing handlers wait for the state lock, its file writes and
    // the website: they hand every request to a worker. The status handlers do
    // so only when they would have to wait.
    auto onWorker = [&bound](void (*handler)(RouteContext&, const httplib::Request&, httplib::Response&)) {
        return [run = bound(handler)](const httplib::Request& request, httplib::Response& response) {
            if (!handlerMayWait()) {
                answerOnWorkerInstead();
                return;
            }
            run(request, response);
        };
    };

    server.Get(healthPath, handleHealth);
    server.Options(healthPath, handlePreflight);
    server.Get(serviceStatusPath, bound(handleServiceStatus));
    server.Options(serviceStatusPath, handlePreflight);
    server.Get(authStatusPath, bound(handleAuthStatus));
    server.Options(authStatusPath, handlePreflight);
    server.Get(authEventsPath, onWorker(handleAuthEvents));
    server.Options(authEventsPath, handlePreflight);
    server.Post(signInStartPath, onWorker(handleSignInStart));
    server.Options(signInStartPath, handlePreflight);
    server.Post(signOutPath, onWorker(handleSignOut));
    server.Options(signOutPath, handlePreflight);
    server.Get(callbackPath, onWorker(handleSignInCallback));
    server.Options(callbackPath, handlePreflight);
}

}  // namespace veltrix
