#include "worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace veltrix {

namespace {

constexpr auto idleLifetime = std::chrono::seconds(30);

}  // namespace

ElasticWorkerPool::ElasticWorkerPool(std::size_t maximum) : maximumThreads(maximum) {}

void ElasticWorkerPool::enqueue(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(std::move(task));
    // Idle workers that were notified but have not woken yet still count as idle.
    if (tasks.size() > idleThreads && threads < maximumThreads) {
        try {
            std::thread([this] { work(); }).detach();
            ++threads;
            return;
        } catch (const std::system_error&) {
            // No thread to be had now: the task waits for a busy worker.
        }
    }
    taskAvailable.notify_one();
}

void ElasticWorkerPool::shutdown() {
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    taskAvailable.notify_all();
    allEnded.wait(lock, [this] { return threads == 0; });
}

void ElasticWorkerPool::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ++idleThreads;
        const bool woken = taskAvailable.wait_for(lock, idleLifetime, [this] { return !tasks.empty() || stopping; });
        --idleThreads;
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
