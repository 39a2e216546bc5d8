#include "routes.h"

#include "callback.h"
#include "config.h"
#include "platform.h"
#include "response.h"
#include "signin.h"
#include "status.h"

namespace veltrix {

void applyServerSettings(httplib::Server& server) {
    // The library's default also sets SO_REUSEPORT, which would let a second copy
    // of the service listen on the same port beside this one.
    server.set_socket_options([](socket_t socket) { platform::useExclusiveAddress(socket); });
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
