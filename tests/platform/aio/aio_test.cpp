#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/aio/aio_thread.h"
#include "platform/aio/aio_thread_pool.h"
#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"

namespace vela::network::aio::test {

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Bounds the wait, so a callback that never comes gives a failed check instead of a test that
// hangs.
template<typename T>
bool ready(std::future<T>& future)
{
    return future.wait_for(kWait) == std::future_status::ready;
}

class StopCounter: public BasicPollable
{
public:
    // Atomic because the event thread increments it while the test thread reads it.
    std::atomic<int> stops{0};

protected:
    void stopWhileInAioThread() override { ++stops; }
};

} // namespace

TEST(AioThreadPool, round_robin_covers_every_thread_and_size_is_fixed)
{
    auto& pool = AioThreadPool::instance();
    ASSERT_GE(pool.size(), 1u);
    // The call to `instance()` above has already created the pool, so its size can no longer
    // change.
    EXPECT_FALSE(AioThreadPool::setThreadCount(3)) << "the pool exists already";
    std::set<AbstractAioThread*> seen;
    // As many calls as there are threads must return that many different pointers: with 4 threads,
    // a repeat within 4 calls would leave the set smaller than 4.
    for (std::size_t i = 0; i < pool.size(); ++i)
        seen.insert(pool.next());
    EXPECT_EQ(pool.size(), seen.size());
    // The test runs on a thread that does not belong to the pool.
    EXPECT_EQ(nullptr, pool.currentThread());
}

TEST(AioThread, post_always_queues_and_dispatch_runs_inline)
{
    AbstractAioThread* thread = AioThreadPool::instance().next();
    std::promise<std::vector<int>> done;
    thread->post(
        [thread, &done]()
        {
            // Shared ownership is needed because the function that appends 3 runs after this one
            // has returned.
            auto order = std::make_shared<std::vector<int>>();
            EXPECT_TRUE(thread->isInSelfThread());
            // Posted first but run last: the dispatch appends 1 at once, this function then
            // appends 2, and only after it returns does the queue reach 3.
            thread->post([order, &done]() { order->push_back(3); done.set_value(*order); });
            thread->dispatch([order]() { order->push_back(1); });
            order->push_back(2);
        });
    auto future = done.get_future();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), future.get());
    EXPECT_FALSE(thread->isInSelfThread());
}

TEST(AioThread, work_queued_before_stop_runs_before_the_thread_ends)
{
    // A deletion posted to a thread that is stopping must still happen, as must what it queues.
    std::atomic<int> runs{0};
    std::promise<void> blocked;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    AioThread thread;
    // Holds the thread. The wait on `blocked` below makes sure that it is already held when the
    // next function is queued.
    thread.post([&blocked, releaseFuture]() { blocked.set_value(); releaseFuture.wait(); });
    blocked.get_future().wait();
    thread.post(
        [&thread, &runs]()
        {
            ++runs;
            thread.post([&runs]() { ++runs; });
        });
    // stop() asks the loop to end while the thread is held: only the drain can run the rest.
    std::thread stopper([&thread]() { thread.stop(); });
    // Waits until the stop has taken effect before the thread is released. Without this the normal
    // loop could run the queued work first, and the test would pass without touching the drain.
    // The deadline keeps a stop that never shows from spinning for ever.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!thread.ioContext().stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(thread.ioContext().stopped());
    release.set_value();
    stopper.join();
    // One run from the function queued before the stop and one from the function it queued itself
    // during the drain.
    EXPECT_EQ(2, runs.load());
}

TEST(AioThread, a_write_to_a_closed_peer_fails_with_epipe_and_raises_no_sigpipe)
{
    // A plain write(), as libraries without MSG_NOSIGNAL make it (hiredis): under the default
    // SIGPIPE action the process would end here.
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_EQ(0, ::close(fds[1]));
    std::promise<int> result;
    AioThreadPool::instance().next()->post(
        [&]()
        {
            const ssize_t written = ::write(fds[0], "x", 1);
            result.set_value(written < 0 ? errno : 0);
        });
    auto future = result.get_future();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(EPIPE, future.get());
    ::close(fds[0]);
}

TEST(BasicPollable, nothing_posted_runs_after_stop)
{
    StopCounter object;
    std::atomic<int> runs{0};
    std::promise<void> blocked;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    // Hold the thread so that the posted function is still queued when the stop completes.
    object.getAioThread()->post([&blocked, releaseFuture]() { blocked.set_value(); releaseFuture.wait(); });
    blocked.get_future().wait();
    object.post([&runs]() { ++runs; });
    std::promise<void> stopped;
    // Queued behind the counting function while the thread is still held, so the two run in that
    // order after the release.
    object.pleaseStop([&stopped]() { stopped.set_value(); });
    release.set_value();
    auto stoppedFuture = stopped.get_future();
    ASSERT_TRUE(ready(stoppedFuture));
    // The queued function ran before the stop (it was queued first)...
    EXPECT_EQ(1, runs.load());
    // ...and nothing runs once the stop is over.
    object.post([&runs]() { ++runs; });
    object.dispatch([&runs]() { ++runs; });
    std::promise<void> flushed;
    // Posted to the thread directly, since the object no longer runs anything. It is queued after
    // the two calls above, so once it has run, neither of them can still be waiting.
    object.getAioThread()->post([&flushed]() { flushed.set_value(); });
    flushed.get_future().wait();
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(1, object.stops.load());
    // A second stop is allowed and does not call `stopWhileInAioThread()` again.
    object.pleaseStopSync();
    EXPECT_EQ(1, object.stops.load());
}

TEST(BasicPollable, please_stop_sync_runs_inline_on_own_thread)
{
    StopCounter object;
    std::promise<int> done;
    // Waiting for a queued stop here would block the very thread that has to run it. Reading a
    // count of 1 right after the call shows that the stop was completed inline.
    object.post([&]() { object.pleaseStopSync(); done.set_value(object.stops.load()); });
    auto future = done.get_future();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(1, future.get());
}

TEST(Timer, new_start_replaces_pending_timeout)
{
    Timer timer;
    std::atomic<int> first{0};
    std::promise<void> fired;
    timer.start(std::chrono::milliseconds(50), [&first]() { ++first; });
    timer.start(std::chrono::milliseconds(1), [&fired]() { fired.set_value(); });
    auto future = fired.get_future();
    ASSERT_TRUE(ready(future));
    // The replaced time-out would have fired by now at the latest; check on the timer's thread.
    std::promise<void> later;
    // 100 ms is longer than the 50 ms of the replaced time-out, so a handler that was still armed
    // would have run before this one.
    timer.start(std::chrono::milliseconds(100), [&later]() { later.set_value(); });
    auto laterFuture = later.get_future();
    ASSERT_TRUE(ready(laterFuture));
    EXPECT_EQ(0, first.load());
    timer.pleaseStopSync(false);
}

TEST(Timer, cancelled_timeout_never_fires)
{
    Timer timer;
    std::atomic<int> fired{0};
    timer.start(std::chrono::milliseconds(1), [&fired]() { ++fired; });
    timer.cancelSync();
    // A second timer on the same thread proves the first one's time has passed.
    Timer witness(timer.getAioThread());
    // 20 ms against the 1 ms of the cancelled timer leaves room for its handler to show up if it
    // were still armed.
    std::promise<void> done;
    witness.start(std::chrono::milliseconds(20), [&done]() { done.set_value(); });
    auto future = done.get_future();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(0, fired.load());
}

TEST(Timer, handler_may_destroy_timer)
{
    auto timer = std::make_unique<Timer>();
    std::promise<void> done;
    // The handler still uses its captured reference to `done` after the timer is gone, so the
    // timer must not destroy the running handler along with itself. Fulfilling the promise last
    // also lets the test thread read `timer` without a race.
    timer->start(std::chrono::milliseconds(1), [&]() { timer.reset(); done.set_value(); });
    auto future = done.get_future();
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(nullptr, timer);
}

} // namespace vela::network::aio::test
