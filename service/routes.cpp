#include "routes.h"

#include "callback.h"
#include "config.h"
#include "events.h"
#include "guard.h"
#include "response.h"
#include "signin.h"
#include "status.h"

namespace veltrix {

void applyServerSettings(ApiServer& server) {
    server.answerOtherUsersWith(otherUserAnswer);
    server.answerUnknownUsersWith(unknownUserAnswer);
    server.completeErrorAnswersWith(completeErrorAnswer);
}

void registerRoutes(ApiServer& server, RouteContext& context, int listeningPort) {
    server.guardWith([listeningPort, &limits = server.limits()](const Request& head) {
        return judgeRequestHead(head, listeningPort, limits);
    });

    auto bound = [&context](void (*handler)(RouteContext&, const Request&, Answer&)) {
        return [&context, handler](const Request& request, Answer& answer) {
            handler(context, request, answer);
        };
    };
    // Requests are answered on the server's loop, where nothing may wait. The
    // state-changing handlers wait for the state lock, its file writes and
    // the website, and a stream for its changes: they run on workers. The
    // status handlers hand a request to a worker only when the record is busy.
    server.route("GET", healthPath, RunsOn::loop, handleHealth);
    server.route("OPTIONS", healthPath, RunsOn::loop, handlePreflight);
    server.route("GET", serviceStatusPath, RunsOn::loop, bound(handleServiceStatus));
    server.route("OPTIONS", serviceStatusPath, RunsOn::loop, handlePreflight);
    server.route("GET", authStatusPath, RunsOn::loop, bound(handleAuthStatus));
    server.route("OPTIONS", authStatusPath, RunsOn::loop, handlePreflight);
    server.route("GET", authEventsPath, RunsOn::worker, bound(handleAuthEvents));
    server.route("OPTIONS", authEventsPath, RunsOn::loop, handlePreflight);
    server.route("POST", signInStartPath, RunsOn::worker, bound(handleSignInStart));
    server.route("OPTIONS", signInStartPath, RunsOn::loop, handlePreflight);
    server.route("POST", signOutPath, RunsOn::worker, bound(handleSignOut));
    server.route("OPTIONS", signOutPath, RunsOn::loop, handlePreflight);
    server.route("GET", callbackPath, RunsOn::worker, bound(handleSignInCallback));
    server.route("OPTIONS", callbackPath, RunsOn::loop, handlePreflight);
}

}  // namespace veltrix
