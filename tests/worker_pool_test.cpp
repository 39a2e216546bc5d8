#include "test_support.h"
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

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

TEST(ElasticWorkerPool, WaitingTasksNeverStarveANewOne) {
    ElasticWorkerPool pool(64);
    BlockedTasks blocked;
    for (int i = 0; i < 40; ++i)
        pool.enqueue(blocked.task());
    std::atomic<bool> ran{false};
    pool.enqueue([&ran] { ran = true; });
    EXPECT_TRUE(test::waitUntil([&ran] { return ran.load(); }));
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
    EXPECT_TRUE(test::waitUntil([&running] { return running >= 2; })) << "the pool never ran two tasks at once";
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(mostAtOnce, 2);
    EXPECT_EQ(finished, 5);
}

TEST(ElasticWorkerPool, DestroyingItWaitsUntilItsWorkersHaveEnded) {
    auto pool = std::make_unique<ElasticWorkerPool>(4);
    BlockedTasks blocked;
    pool->enqueue(blocked.task());
    auto destroying = std::async(std::launch::async, [&pool] { pool.reset(); });
    // A worker that outlived its pool would go on in freed memory.
    EXPECT_EQ(destroying.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    blocked.release.set_value();
    destroying.get();
    EXPECT_EQ(blocked.finished, 1);
}

#if defined(__SANITIZE_ADDRESS__)
#define VELTRIX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRIX_ADDRESS_SANITIZER 1
#endif
#endif

// Leaves the process less address space than one thread stack takes, hands a
// task to a pool without workers and ends with 0 when the task ran.
[[noreturn]] void enqueueWithoutThreads() {
    ElasticWorkerPool pool(4);
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{used + 1024 * 1024, used + 1024 * 1024};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fputs("could not limit the address space\n", stderr);
        std::_Exit(2);
    }
    bool ran = false;
    pool.enqueue([&ran] { ran = true; });
    if (!ran)
        std::fputs("the task waits for a worker that can never start\n", stderr);
    std::_Exit(ran ? 0 : 1);
}

TEST(ElasticWorkerPool, TaskStillRunsWhenNoThreadCanBeStarted) {
#ifdef VELTRIX_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer needs the address space that this test takes away";
#endif
    // The limit must not reach the other tests: the pool runs in a fresh child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(enqueueWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrix
