#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace veltrix {

// Handlers that may block (the state lock with its file writes, the call to
// the website, an event stream) run on workers; far above any real number of
// such requests at a time, a bound all the same.
inline constexpr std::size_t maximumWorkerThreads = 256;

// The server's task queue: a thread for every connection that finds no idle
// worker, up to `maximumThreads`, so that requests waiting for the state lock
// can never occupy every worker while /health waits behind them. Workers idle
// for a while end on their own.
// Workaround (cpp-httplib 0.11.4): the library's ThreadPool has a fixed number of
// threads (CPPHTTPLIB_THREAD_POOL_COUNT), each held by its connection for as
// long as the connection is kept alive.
class ElasticWorkerPool : public httplib::TaskQueue {
public:
    explicit ElasticWorkerPool(std::size_t maximumThreads);
    // Waits, as shutdown() does, until every worker has ended: none outlives the pool.
    ~ElasticWorkerPool() override;

    // Runs the task on a worker. When no worker exists and none can be started,
    // runs it on the calling thread instead: a task that nobody would ever take
    // leaves its connection neither served nor closed.
    void enqueue(std::function<void()> task) override;
    // Lets the workers finish every queued task, then waits until they have ended.
    void shutdown() override;

private:
    // False when the system has no thread to give.
    bool startWorker();
    void work();

    const std::size_t maximumThreads;
    std::mutex mutex;
    std::condition_variable taskAvailable;
    std::condition_variable allEnded;
    std::deque<std::function<void()>> tasks;
    std::size_t threads = 0;
    std::size_t idleThreads = 0;
    bool stopping = false;
};

}  // namespace veltrix
