/*
 * Runs queued tasks on detached threads that start on demand and end after a spell without work.
 * One mutex guards the queue, the counts and the stop flag, and is released while a task runs.
 * enqueue() starts or wakes a worker, work() takes tasks in order, and shutdown() waits for the
 * thread count to reach zero, since detached threads cannot be joined.
 */
#include "worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace veltrix {

namespace {

constexpr auto idleLifetime = std::chrono::seconds(30);

}  // namespace

ElasticWorkerPool::ElasticWorkerPool(std::size_t maximum) : maximumThreads(maximum) {}

ElasticWorkerPool::~ElasticWorkerPool() {
    shutdown();
}

void ElasticWorkerPool::enqueue(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex);
    // Idle workers that were notified but have not woken yet still count as idle.
    const bool needsWorker = tasks.size() + 1 > idleThreads && threads < maximumThreads;
    // With three idle workers and two tasks queued, 2 + 1 > 3 is false and no thread starts; with
    // three queued, 4 > 3 starts one.
    const bool started = needsWorker && startWorker();
    if (!started && threads == 0) {
        lock.unlock();
        task();
        return;
    }
    tasks.push_back(std::move(task));
    taskAvailable.notify_one();
}

bool ElasticWorkerPool::startWorker() {
    try {
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    // Counted before the new thread can act: enqueue() holds the mutex that work() takes first.
    ++threads;
    return true;
}

void ElasticWorkerPool::shutdown() {
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    taskAvailable.notify_all();
    // A task must not call this: its own worker is counted, so zero would never come.
    allEnded.wait(lock, [this] { return threads == 0; });
}

void ElasticWorkerPool::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ++idleThreads;
        const bool woken = taskAvailable.wait_for(lock, idleLifetime, [this] { return !tasks.empty() || stopping; });
        --idleThreads;
        // A task that arrives just as the wait times out is still taken.
        if (tasks.empty() && (stopping || !woken))
            break;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    // The last touch of this object: shutdown() may destroy it once it sees zero.
    --threads;
    allEnded.notify_all();
}

}  // namespace veltrix
