#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/connection_server/inactivity_deadlines.h"
#include "platform/aio/aio_thread.h"

namespace vela::network::server::test {

namespace {

constexpr auto kWait = std::chrono::seconds(20);
using std::chrono::milliseconds;

/** Deadlines on one I/O thread and the names of those that expired, in the order they did. */
class Deadlines: public ::testing::Test
{
protected:
    struct Named
    {
        Deadlines* test = nullptr;
        std::string name;
        std::function<void()> onExpiry; //< run on the thread after the expiry is noted
        std::unique_ptr<InactivityDeadlines::Deadline> deadline;
    };

    ~Deadlines() override
    {
        m_thread.post([this]() { m_deadlines.clear(); });
        m_thread.stop(); //< runs what is queued first
    }

    /** A deadline called `name`; made on the thread. */
    Named* make(const std::string& name)
    {
        auto named = std::make_unique<Named>();
        named->test = this;
        named->name = name;
        named->deadline = std::make_unique<InactivityDeadlines::Deadline>(
            [](void* owner)
            {
                auto* self = static_cast<Named*>(owner);
                self->test->noteExpiry(self->name);
                if (self->onExpiry)
                    self->onExpiry();
            },
            named.get());
        m_deadlines.push_back(std::move(named));
        return m_deadlines.back().get();
    }

    void arm(Named* named, milliseconds timeout)
    {
        onThread([this, named, timeout]() { named->deadline->arm(&m_thread, timeout); });
    }

    /** Runs `func` on the thread and returns once it has run. */
    void onThread(std::function<void()> func)
    {
        std::promise<void> done;
        m_thread.post([&func, &done]() { func(); done.set_value(); });
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
    }

    bool waitForExpiries(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [this, count]() { return m_expired.size() >= count; });
    }

    void forgetExpiries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expired.clear();
    }

    std::vector<std::string> expired()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_expired;
    }

    std::size_t armedCount()
    {
        std::size_t count = 0;
        onThread([&count]() { count = InactivityDeadlines::forThisThread().armedCount(); });
        return count;
    }

    void noteExpiry(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expired.push_back(name);
        m_changed.notify_all();
    }

    aio::AioThread m_thread;
    std::vector<std::unique_ptr<Named>> m_deadlines; //< used on the thread only, once made

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_expired;
};

} // namespace

TEST_F(Deadlines, deadlines_of_one_time_out_expire_once_in_arming_order_and_a_disarmed_one_never)
{
    struct Case
    {
        const char* name;
        bool rearmFirst; //< "a" is armed again after the others: it expires after them
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"armed once", false, {"a", "b", "last"}},
        {"the first armed again", true, {"b", "a", "last"}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        forgetExpiries();
        Named* a = make("a");
        Named* b = make("b");
        Named* dropped = make("dropped");
        Named* last = make("last");
        for (Named* named: {a, b, dropped})
            arm(named, milliseconds(50));
        if (c.rearmFirst)
            arm(a, milliseconds(50));
        onThread([dropped]() { dropped->deadline->disarm(); });
        // Armed behind every other of its time-out: the disarmed one would have expired before it.
        arm(last, milliseconds(50));

        ASSERT_TRUE(waitForExpiries(3));
        EXPECT_EQ(c.expected, expired());
        EXPECT_EQ(0u, armedCount());
        onThread([this]() { m_deadlines.clear(); });
    }
}

TEST_F(Deadlines, deadlines_of_several_time_outs_each_expire_and_a_callback_may_arm_and_disarm_others)
{
    Named* longer = make("longer");
    Named* shorter = make("shorter");
    Named* disarmedByCallback = make("disarmed by a callback");
    Named* armedByCallback = make("armed by a callback");
    // The callback of "shorter" disarms one deadline and arms another, of a third time-out.
    shorter->onExpiry =
        [this, disarmedByCallback, armedByCallback]()
        {
            disarmedByCallback->deadline->disarm();
            armedByCallback->deadline->arm(&m_thread, milliseconds(10));
        };
    arm(longer, milliseconds(300)); //< its list comes first, the shorter time-out's after it
    arm(shorter, milliseconds(20));
    arm(disarmedByCallback, milliseconds(250));

    ASSERT_TRUE(waitForExpiries(3));
    const std::vector<std::string> names = expired();
    // Each once, the disarmed one never (in deadline order, unless the thread was held up long
    // enough for several to pass at once: then in the order of their time-outs' lists).
    EXPECT_EQ(std::multiset<std::string>({"shorter", "armed by a callback", "longer"}),
        std::multiset<std::string>(names.begin(), names.end()));
    EXPECT_EQ(0u, armedCount());
}

TEST_F(Deadlines, a_later_deadline_armed_by_a_callback_does_not_hold_back_a_sooner_one)
{
    // The list of the longest time-out comes first: a deadline armed in it by a callback must not
    // keep the thread's timer from the sooner deadline of another list.
    Named* placeholder = make("placeholder");
    Named* sooner = make("sooner");
    Named* first = make("first");
    Named* armedLater = make("armed later");
    const milliseconds longest(1500);
    arm(placeholder, longest);
    onThread([placeholder]() { placeholder->deadline->disarm(); });
    first->onExpiry = [this, armedLater, longest]() { armedLater->deadline->arm(&m_thread, longest); };
    arm(sooner, milliseconds(150));
    arm(first, milliseconds(20));

    ASSERT_TRUE(waitForExpiries(3));
    EXPECT_EQ((std::vector<std::string>{"first", "sooner", "armed later"}), expired());
}

TEST_F(Deadlines, a_deadline_armed_when_its_thread_ends_is_left_unlinked)
{
    Named* armed = make("armed");
    arm(armed, std::chrono::hours(10));
    EXPECT_EQ(1u, armedCount());
    // The thread ends with the deadline armed: its owner is destroyed afterwards, elsewhere.
    std::vector<std::unique_ptr<Named>> owners = std::move(m_deadlines);
    m_deadlines.clear();
    m_thread.stop();
    EXPECT_FALSE(owners.front()->deadline->isArmed());
    owners.clear();
    EXPECT_TRUE(expired().empty());
}

} // namespace vela::network::server::test
