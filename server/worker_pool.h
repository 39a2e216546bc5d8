#pragma once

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

// The server's workers: a thread for every task that finds no idle worker, up
// to `maximumThreads`, so that requests waiting for the state lock can never
// occupy every worker while others wait behind them. Workers idle for a while
// end on their own.
class ElasticWorkerPool {
public:
    explicit ElasticWorkerPool(std::size_t maximumThreads);
    // Waits, as shutdown() does, until every worker has ended: none outlives the pool.
    ~ElasticWorkerPool();

    // Runs the task on a worker. When no worker exists and none can be started,
    // runs it on the calling thread instead: a task that nobody would ever take
    // leaves its connection neither served nor closed.
    void enqueue(std::function<void()> task);
    // Lets the workers finish every queued task, then waits until they have ended.
    void shutdown();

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
