#include "server.h"

#include "loop.h"
#include "platform.h"

namespace veltrix {

ApiServer::ApiServer(const ServerLimits& limits) : serverLimits(limits), routes(serverLimits) {}

ApiServer::~ApiServer() = default;

int ApiServer::bind(const char* host, int port) {
    auto bound = std::make_unique<Listener>();
    ErrorCode error;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(host, error), static_cast<unsigned short>(port));
    if (error)
        return -1;
    asio::ip::tcp::acceptor& acceptor = bound->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (error)
        return -1;
    platform::useExclusiveAddress(static_cast<std::uintptr_t>(acceptor.native_handle()));
    acceptor.bind(endpoint, error);
    if (error)
        return -1;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return -1;
    const asio::ip::tcp::endpoint local = acceptor.local_endpoint(error);
    if (error)
        return -1;
    listener = std::move(bound);
    return local.port();
}

bool ApiServer::adopt(std::uintptr_t listeningSocket) {
    auto taken = std::make_unique<Listener>();
    ErrorCode error;
    taken->acceptor.assign(asio::ip::tcp::v4(),
                           static_cast<asio::ip::tcp::acceptor::native_handle_type>(listeningSocket), error);
    if (error)
        return false;
    listener = std::move(taken);
    return true;
}

void ApiServer::route(const char* method, const char* path, RunsOn runsOn, RouteHandler handler) {
    routes.add(Route{method, path, runsOn, std::move(handler)});
}

void ApiServer::shutdown() {
    stopRequested = true;
    std::lock_guard<std::mutex> lock(loopMutex);
    if (activeLoop != nullptr)
        asio::post(activeLoop->io, [loop = activeLoop] { loop->stop(); });
}

bool ApiServer::serve() {
    if (stopRequested.load())
        return true;
    if (!listener)
        return false;
    bool failed = false;
    {
        ServerLoop loop(*this);
        {
            std::lock_guard<std::mutex> lock(loopMutex);
            activeLoop = &loop;
        }
        {
            std::lock_guard<std::mutex> lock(loop.door->mutex);
            loop.door->loop = &loop;
        }
        // A stop requested before the loop was known to shutdown() is seen here.
        if (!stopRequested.load() && !loop.listenerFailed) {
            loop.start();
            serving = true;
            loop.io.run();
        }
        {
            std::lock_guard<std::mutex> lock(loopMutex);
            activeLoop = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(loop.door->mutex);
            loop.door->loop = nullptr;
        }
        serving = false;
        // Workers in a handler finish (a stop ends streams and website calls);
        // owner lookups still queued are skipped.
        loop.stopping = true;
        loop.lookupsWanted = false;
        loop.workers.shutdown();
        loop.ownerLookups.shutdown();
        failed = loop.listenerFailed;
        ErrorCode ignored;
        loop.acceptor.close(ignored);
        const std::list<SessionPtr> left = loop.open;
        for (const SessionPtr& s : left)
            loop.enter(s, Phase::closed);
        // What workers posted after the loop had stopped (an answer, a
        // stream's start) holds places in the loop's counts: each runs now,
        // meets its closed session and gives them back while the loop is
        // still there.
        loop.io.restart();
        loop.io.poll();
    }
    return !failed;
}

void ServerLoop::start() {
    if (listenerFailed)
        return;
    accept();
}

void ServerLoop::stop() {
    if (stopping)
        return;
    stopping = true;
    lookupsWanted = false;
    ErrorCode ignored;
    acceptor.close(ignored);
    acceptPauseTimer.cancel();
    const std::list<SessionPtr> all = open;
    for (const SessionPtr& s : all)
        finishAtStop(s);
    // The loop ends as the last of them closes, or at the bound.
    if (open.empty()) {
        io.stop();
        return;
    }
    stopTimer.expires_after(limits.stopWriteTime);
    stopTimer.async_wait([this](const ErrorCode& error) {
        if (!error)
            endStop();
    });
}

// What has begun ends whole: a stream writes what it has queued and its end,
// and an answer that a worker is making or that is being written goes out;
// then the connection closes. A connection that waits for a request, reads
// one or drains closes now.
void ServerLoop::finishAtStop(const SessionPtr& s) {
    switch (s->phase) {
        case Phase::streaming:
            // Its source may not have said `end` yet (nothing woke it): this
            // asks once more, and the stop ends it whatever the answer.
            pump(s);
            return;
        case Phase::answering:
            // Its answer, once made, sees the stop and ends the connection.
            return;
        case Phase::writing:
            if (s->afterAnswer == AfterAnswer::nextRequest)
                s->afterAnswer = AfterAnswer::close;
            return;
        default:
            enter(s, Phase::closed);
            return;
    }
}

// The stop's bound: what is still queued is dropped.
void ServerLoop::endStop() {
    const std::list<SessionPtr> left = open;
    for (const SessionPtr& s : left)
        enter(s, Phase::closed);
    io.stop();
}

}  // namespace veltrix
