#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace veltrix {
namespace {

// Tasks that wait until the test lets them go, the way requests wait for the state lock.
struct BlockedTasks {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};

    std::function<void()> task() {
        return [this] {
            released.wait();
            ++finished;
        };
    }
};

bool becomesTrue(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return flag;
}

TEST(ElasticWorkerPool, WaitingTasksNeverStarveANewOne) {
    ElasticWorkerPool pool(64);
    BlockedTasks blocked;
    for (int i = 0; i < 40; ++i)
        pool.enqueue(blocked.task());
    std::atomic<bool> ran{false};
    pool.enqueue([&ran] { ran = true; });
    EXPECT_TRUE(becomesTrue(ran));
    blocked.release.set_value();
    pool.shutdown();
    EXPECT_EQ(blocked.finished, 40);
}

TEST(ElasticWorkerPool, KeepsToItsBoundAndRunsEveryTaskInTheEnd) {
    ElasticWorkerPool pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i)
        pool.enqueue([&] {
            const int now = ++running;
            for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
            }
            released.wait();
            --running;
            ++finished;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(mostAtOnce, 2);
    EXPECT_EQ(finished, 5);
}

}  // namespace
}  // namespace veltrix
