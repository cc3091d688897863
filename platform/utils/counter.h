#pragma once

#include <condition_variable>
#include <mutex>

namespace vela::utils {

/**
 * Counts work in progress, for waiting until it has all ended:
 *
 *   auto increment = m_counter.getScopedIncrement();   // move it into the asynchronous handler
 *   ...
 *   m_counter.wait();                                  // in the destructor: every handler is gone
 *
 * The Counter must outlive every ScopedIncrement made from it. Thread-safe.
 */
class Counter
{
public:
    /** A share of the count; destroying it (unless moved from) decrements the count. */
    class ScopedIncrement
    {
    public:
        ScopedIncrement() = default;
        explicit ScopedIncrement(Counter* counter);
        ~ScopedIncrement();

        ScopedIncrement(ScopedIncrement&& other) noexcept;
        ScopedIncrement& operator=(ScopedIncrement&& other) noexcept;
        ScopedIncrement(const ScopedIncrement&) = delete;
        ScopedIncrement& operator=(const ScopedIncrement&) = delete;

        /** Gives the share back now. */
        void reset();

    private:
        /** The counter this share belongs to; null once given back or moved from. */
        Counter* m_counter = nullptr;
    };

    Counter() = default;
    ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    ScopedIncrement getScopedIncrement();

    /** Blocks until the count is zero (returns at once when it is). */
    void wait();

    int count() const;

private:
    void increment();
    void decrement();

    /** Guards m_count. */
    mutable std::mutex m_mutex;
    /** Signalled when the count reaches zero. */
    std::condition_variable m_zero;
    /** Shares currently alive. */
    int m_count = 0;
};

} // namespace vela::utils
