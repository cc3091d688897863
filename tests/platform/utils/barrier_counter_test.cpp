/*
 * Pins down when two helpers for parallel work report that it is over. The BarrierHandler cases
 * fork handlers, end the barrier's scope and count runs of the completion callback; the barrier
 * holds a share of its own, so the closing brace of its block matters as much as the handler
 * calls. The Counter cases take scoped increments, move or reset them and compare count(), with
 * wait() expected to block until the count is back at zero.
 */
#include "platform/utils/barrier_handler.h"
#include "platform/utils/counter.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vela::utils::test {

TEST(BarrierHandler, completes_once_after_every_handler_and_the_barrier)
{
    int completions = 0;
    std::vector<MoveOnlyFunc<void()>> handlers;
    {
        BarrierHandler barrier([&]() { ++completions; });
        for (int i = 0; i < 3; ++i)
            handlers.push_back(barrier.fork());
        handlers[0]();
        handlers[0](); //< a second call changes nothing
        handlers[1]();
    }
    EXPECT_EQ(0, completions); //< one handler is still out
    handlers[2]();
    EXPECT_EQ(1, completions);
    handlers.clear();
    EXPECT_EQ(1, completions);
}

TEST(BarrierHandler, completes_without_handlers_and_when_handlers_are_dropped)
{
    int completions = 0;
    {
        BarrierHandler barrier([&]() { ++completions; });
    }
    EXPECT_EQ(1, completions);

    {
        auto dropped = std::make_unique<MoveOnlyFunc<void()>>();
        {
            BarrierHandler barrier([&]() { ++completions; });
            *dropped = barrier.fork();
        }
        // The barrier's own share is gone by now, but the uncalled fork still holds the completion
        // back, so the count stays at 1 from the first block.
        EXPECT_EQ(1, completions);
        dropped.reset(); //< never called: the barrier is not left hanging
    }
    EXPECT_EQ(2, completions);
}

TEST(BarrierHandler, handlers_on_many_threads)
{
    std::atomic<int> completions{0};
    std::promise<void> done;
    std::vector<std::thread> threads;
    {
        // A second completion would also show up here, because set_value() throws when the promise
        // already has a value.
        BarrierHandler barrier([&]() { ++completions; done.set_value(); });
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([handler = barrier.fork()]() { handler(); });
    }
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(20)));
    for (auto& thread: threads)
        thread.join();
    EXPECT_EQ(1, completions.load());
}

TEST(Counter, wait_returns_when_every_increment_is_gone)
{
    Counter counter;
    EXPECT_EQ(0, counter.count());
    counter.wait(); //< zero already

    std::vector<std::thread> threads;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i)
    {
        // The increment is taken in the capture list, on the test's thread, so the count is 4
        // after the loop even if no thread has run yet.
        threads.emplace_back(
            [&, increment = counter.getScopedIncrement(), releaseFuture]() mutable
            {
                releaseFuture.wait();
                // Must come before the reset: the waiter reads finished as soon as the count
                // reaches zero and expects 4.
                ++finished;
                increment.reset();
            });
    }
    EXPECT_EQ(4, counter.count());

    auto waiter = std::async(std::launch::async, [&]() { counter.wait(); return finished.load(); });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(20)));
    release.set_value();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(4, waiter.get());
    EXPECT_EQ(0, counter.count());
    for (auto& thread: threads)
        thread.join();
}

TEST(Counter, moved_increment_counts_once)
{
    Counter counter;
    auto first = counter.getScopedIncrement();
    auto second = std::move(first);
    EXPECT_EQ(1, counter.count());
    // A default-constructed increment holds no share, so the count stays at 1 until something is
    // assigned to it.
    Counter::ScopedIncrement third;
    third = std::move(second);
    EXPECT_EQ(1, counter.count());
    third = counter.getScopedIncrement(); //< the old share is given back
    EXPECT_EQ(1, counter.count());
    third.reset();
    EXPECT_EQ(0, counter.count());
}

} // namespace vela::utils::test
