/*
 * Checks a timer manager that runs functions on a thread of its own, together with the guards that
 * own its timers. addTimer() and addPeriodicTimer() return a guard whose destruction cancels the
 * timer and waits for a function already running, except when called from within that function.
 * The tests synchronise with the timer thread through promises. To show that something did not
 * run, they add a later marker timer and wait for that one.
 */
#include "platform/utils/timer_manager.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace vela::utils::test {

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

} // namespace

TEST(TimerManager, runs_timers_in_due_order)
{
    StandaloneTimerManager manager;
    // Protects the list, which the timer thread fills and the test thread reads.
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;

    // The later timer is added first; the earlier one must still run first.
    auto second = manager.addTimer(50ms,
        [&]()
        {
            { std::lock_guard<std::mutex> lock(mutex); order.push_back(2); }
            // Set after the inner block has released the lock, so the woken test thread does not
            // have to wait for it.
            done.set_value();
        });
    // Both guards are declared after the variables their functions use. They are therefore
    // destroyed first, and no function can touch a variable that is gone.
    auto first = manager.addTimer(0ms,
        [&]() { std::lock_guard<std::mutex> lock(mutex); order.push_back(1); });

    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kDeadline));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<int>({1, 2}), order);
}

TEST(TimerManager, destroyed_guard_cancels_pending_timer)
{
    StandaloneTimerManager manager;
    std::atomic<bool> cancelledRan{false};
    std::promise<void> later;
    {
        // The guard dies at the end of this block, which both cancels the timer and takes it off
        // the pending count.
        auto guard = manager.addTimer(10ms, [&]() { cancelledRan = true; });
    }
    EXPECT_EQ(0u, manager.pendingTimerCount());

    // A timer added after it and due later has run: the cancelled one had every chance to run.
    auto marker = manager.addTimer(30ms, [&]() { later.set_value(); });
    ASSERT_EQ(std::future_status::ready, later.get_future().wait_for(kDeadline));
    EXPECT_FALSE(cancelledRan);
}

TEST(TimerManager, guard_destruction_waits_for_running_function)
{
    StandaloneTimerManager manager;
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied into the lambda, while a plain one could only be moved.
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> finished{false};

    auto guard = manager.addTimer(0ms,
        [&, releaseFuture]()
        {
            entered.set_value();
            releaseFuture.wait();
            finished = true;
        });
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kDeadline));

    // The flag is read after reset() has returned, so true means that the function finished before
    // the guard was gone.
    auto destroyer = std::async(std::launch::async, [&]() { guard.reset(); return finished.load(); });
    // The destroyer cannot return while the function is blocked.
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(50ms));
    // Has to come before the wait for the destroyer: the function waits for this promise and the
    // destroyer waits for the function.
    release.set_value();
    ASSERT_EQ(std::future_status::ready, destroyer.wait_for(kDeadline));
    EXPECT_TRUE(destroyer.get()); //< the function had returned before the guard was gone
}

TEST(TimerManager, guard_destroyed_inside_its_own_function_does_not_deadlock)
{
    StandaloneTimerManager manager;
    std::promise<void> done;
    // Held by a pointer so that the function can destroy the guard object itself and not merely
    // empty it.
    auto guard = std::make_unique<TimerGuard>();
    std::atomic<int> runs{0};
    std::promise<void> assigned;
    auto assignedFuture = assigned.get_future().share();
    *guard = manager.addPeriodicTimer(1ms,
        [&, assignedFuture]()
        {
            assignedFuture.wait(); //< the guard holds the timer before it is touched here
            ++runs;
            guard.reset(); //< cancels this very timer from inside it
            // The function still uses its captures after cancelling its own timer, so the manager
            // must keep it alive until it returns.
            done.set_value();
        });
    // Lets the function go on only after the assignment above is complete; with a period of 1 ms
    // it may well start earlier.
    assigned.set_value();
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kDeadline));

    std::promise<void> after;
    // Twenty periods of the cancelled timer fit into this delay, so a repeat would show in the
    // count.
    auto marker = manager.addTimer(20ms, [&]() { after.set_value(); });
    ASSERT_EQ(std::future_status::ready, after.get_future().wait_for(kDeadline));
    EXPECT_EQ(1, runs.load()); //< the periodic timer was not rescheduled
}

TEST(TimerManager, periodic_timer_repeats_until_cancelled)
{
    StandaloneTimerManager manager;
    std::atomic<int> runs{0};
    std::promise<void> thirdRun;
    auto guard = manager.addPeriodicTimer(1ms,
        [&]()
        {
            // Tested for equality because the timer goes on after the third run, and setting the
            // promise twice would throw.
            if (++runs == 3)
                thirdRun.set_value();
        });
    ASSERT_EQ(std::future_status::ready, thirdRun.get_future().wait_for(kDeadline));
    // Waits for a run in progress, so the count read next is final.
    guard.reset();
    const int runsAtCancel = runs.load();

    std::promise<void> after;
    auto marker = manager.addTimer(20ms, [&]() { after.set_value(); });
    ASSERT_EQ(std::future_status::ready, after.get_future().wait_for(kDeadline));
    EXPECT_EQ(runsAtCancel, runs.load());
}

TEST(TimerManager, destruction_drops_pending_timers_and_frees_them)
{
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    TimerId id = AbstractTimerManager::kNoTimer;
    {
        StandaloneTimerManager manager;
        // This call returns a bare id and no guard, so only the manager can release the timer. The
        // lambda holds the sole reference to the value, and watch expires once the lambda is
        // destroyed.
        id = manager.scheduleTimer(std::chrono::hours(1), [owned = std::move(owned)]() {});
        EXPECT_NE(AbstractTimerManager::kNoTimer, id);
    }
    EXPECT_TRUE(watch.expired());
}

TEST(TimerManager, singleton_registration)
{
    // The instance is shared by the whole process, so the test needs it unset at the start and
    // leaves it unset at the end.
    ASSERT_EQ(nullptr, TimerManager::instance());
    StandaloneTimerManager first;
    StandaloneTimerManager second;

    // The two conditional calls change nothing unless their condition holds: the slot must be
    // empty to set it, and must hold the given manager to clear it. setInstance() below always
    // replaces and returns what was there before.
    EXPECT_TRUE(TimerManager::setInstanceIfNone(&first));
    EXPECT_FALSE(TimerManager::setInstanceIfNone(&second));
    EXPECT_EQ(&first, TimerManager::instance());
    EXPECT_FALSE(TimerManager::clearInstanceIf(&second));
    EXPECT_EQ(&first, TimerManager::instance());
    EXPECT_TRUE(TimerManager::clearInstanceIf(&first));
    EXPECT_EQ(nullptr, TimerManager::instance());

    EXPECT_EQ(nullptr, TimerManager::setInstance(&second));
    EXPECT_EQ(&second, TimerManager::setInstance(nullptr));
}

} // namespace vela::utils::test
