#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include "platform/aio/abstract_aio_thread.h"
#include "platform/aio/timer.h"
#include "platform/utils/assert.h"

namespace vela::network::server {

/**
 * The inactivity deadlines of the connections of one I/O thread, behind one timer of that thread,
 * so that a quiet connection waits for its time-out without a timer (and its pending operation) of
 * its own. A connection embeds a Deadline and arms it, again on every read, with its time-out;
 * when the time-out passes without a new arm or a disarm, the deadline's callback runs on the
 * thread. Deadlines of one time-out are kept in arming order, which is the order they expire in,
 * so arming, disarming and expiring cost O(1) each (plus one list per distinct time-out).
 *
 * Thread contract: everything is called on the I/O thread that the deadline belongs to (the
 * connection's own thread); nothing is locked. A Deadline must be disarmed before it moves to
 * another thread or is destroyed (its destructor asserts that and disarms).
 */
class InactivityDeadlines
{
    struct List;

public:
    using Clock = std::chrono::steady_clock;

    /** One connection's deadline; embedded in the connection, linked into its thread's lists. */
    class Deadline
    {
    public:
        using Callback = void (*)(void* owner);

        Deadline(Callback callback, void* owner): m_callback(callback), m_owner(owner) {}
        ~Deadline()
        {
            VELA_ASSERT(!isArmed());
            disarm();
        }
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

        /** (Re)starts the time-out on `thread`, which must be the calling thread. */
        void arm(aio::AbstractAioThread* thread, std::chrono::milliseconds timeout)
        {
            disarm();
            forThisThread().add(this, thread, timeout);
        }

        void disarm()
        {
            if (m_list)
                m_list->remove(this);
        }

        bool isArmed() const { return m_list != nullptr; }

    private:
        friend class InactivityDeadlines;

        Callback m_callback;
        void* m_owner;
        List* m_list = nullptr; //< the list holding it while armed
        Deadline* m_previous = nullptr;
        Deadline* m_next = nullptr;
        Clock::time_point m_expiresAt;
    };

    /** The deadlines of the calling thread. */
    static InactivityDeadlines& forThisThread()
    {
        thread_local InactivityDeadlines deadlines;
        return deadlines;
    }

    InactivityDeadlines() = default;
    InactivityDeadlines(const InactivityDeadlines&) = delete;
    InactivityDeadlines& operator=(const InactivityDeadlines&) = delete;

    ~InactivityDeadlines()
    {
        // The thread ends: what is still armed is left unlinked (its owners are being torn down).
        for (List& list: m_lists)
        {
            while (list.first)
                list.remove(list.first);
        }
        m_timer.reset();
    }

    /** Deadlines armed on this thread now. */
    std::size_t armedCount() const
    {
        std::size_t count = 0;
        for (const List& list: m_lists)
            count += list.size;
        return count;
    }

private:
    /** The deadlines of one time-out, soonest first. */
    struct List
    {
        std::chrono::milliseconds timeout{0};
        Deadline* first = nullptr;
        Deadline* last = nullptr;
        std::size_t size = 0;

        void append(Deadline* deadline)
        {
            deadline->m_list = this;
            deadline->m_previous = last;
            deadline->m_next = nullptr;
            (last ? last->m_next : first) = deadline;
            last = deadline;
            ++size;
        }

        void remove(Deadline* deadline)
        {
            (deadline->m_previous ? deadline->m_previous->m_next : first) = deadline->m_next;
            (deadline->m_next ? deadline->m_next->m_previous : last) = deadline->m_previous;
            deadline->m_list = nullptr;
            deadline->m_previous = nullptr;
            deadline->m_next = nullptr;
            --size;
        }
    };

    void add(Deadline* deadline, aio::AbstractAioThread* thread, std::chrono::milliseconds timeout)
    {
        if (!m_timer)
            m_timer = std::make_unique<aio::Timer>(thread);
        VELA_ASSERT(m_timer->getAioThread() == thread);

        deadline->m_expiresAt = Clock::now() + timeout;
        listOf(timeout).append(deadline);
        // A timer armed for an earlier moment stays: it re-arms itself for the rest when it fires.
        if (!m_isTimerArmed || deadline->m_expiresAt < m_timerExpiresAt)
            armTimer(deadline->m_expiresAt);
    }

    List& listOf(std::chrono::milliseconds timeout)
    {
        // A handful of distinct time-outs per process (one per kind of server): searched in turn.
        // Lists are never removed and a deque never moves them, so a Deadline's list pointer
        // stays valid.
        for (List& list: m_lists)
        {
            if (list.timeout == timeout)
                return list;
        }
        m_lists.emplace_back();
        m_lists.back().timeout = timeout;
        return m_lists.back();
    }

    void armTimer(Clock::time_point expiresAt)
    {
        m_isTimerArmed = true;
        m_timerExpiresAt = expiresAt;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), expiresAt - Clock::now()));
        m_timer->start(wait,
            [this](SystemError::ErrorCode errorCode)
            {
                if (errorCode != SystemError::noError)
                    return; //< replaced by an earlier arm, or the thread ends
                m_isTimerArmed = false;
                expire();
            });
    }

    /** Runs the callbacks of every passed deadline, then waits for the soonest of the others. */
    void expire()
    {
        const Clock::time_point now = Clock::now();
        // A callback may arm or disarm other deadlines, of any list, and add a list: the lists
        // are walked by index (a deque keeps its elements in place, not its iterators valid) and
        // each head is read anew.
        for (std::size_t i = 0; i < m_lists.size(); ++i)
        {
            List& list = m_lists[i];
            while (list.first && list.first->m_expiresAt <= now)
            {
                Deadline* expired = list.first;
                list.remove(expired);
                expired->m_callback(expired->m_owner);
            }
        }
        // A callback that armed a deadline has armed the timer for it; another may come sooner.
        const Deadline* soonest = nullptr;
        for (const List& list: m_lists)
        {
            if (list.first && (!soonest || list.first->m_expiresAt < soonest->m_expiresAt))
                soonest = list.first;
        }
        if (soonest && (!m_isTimerArmed || soonest->m_expiresAt < m_timerExpiresAt))
            armTimer(soonest->m_expiresAt);
    }

    std::deque<List> m_lists; //< one per distinct time-out; never shrinks
    std::unique_ptr<aio::Timer> m_timer; //< made by the first arm, on this thread
    bool m_isTimerArmed = false;
    Clock::time_point m_timerExpiresAt; //< while m_isTimerArmed
};

} // namespace vela::network::server
