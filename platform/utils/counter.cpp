/*
 * Keeps a mutex-guarded count of live shares and wakes waiters when it falls to zero. A
 * ScopedIncrement raises the count when built on a counter and lowers it through reset(), which
 * its destructor and move assignment also use; moving hands the share over without touching the
 * count.
 */
#include "counter.h"

#include "platform/utils/assert.h"

namespace vela::utils {

Counter::ScopedIncrement::ScopedIncrement(Counter* counter): m_counter(counter)
{
    if (m_counter)
        m_counter->increment();
}

Counter::ScopedIncrement::~ScopedIncrement()
{
    reset();
}

Counter::ScopedIncrement::ScopedIncrement(ScopedIncrement&& other) noexcept:
    m_counter(other.m_counter)
{
    other.m_counter = nullptr;
}

Counter::ScopedIncrement& Counter::ScopedIncrement::operator=(ScopedIncrement&& other) noexcept
{
    // Without this check a self-move would give back the share and leave it empty.
    if (this != &other)
    {
        reset();
        m_counter = other.m_counter;
        other.m_counter = nullptr;
    }
    return *this;
}

void Counter::ScopedIncrement::reset()
{
    if (m_counter)
    {
        Counter* counter = m_counter;
        // Cleared first, so a later reset() or the destructor cannot lower the count twice.
        m_counter = nullptr;
        counter->decrement();
    }
}

Counter::~Counter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    VELA_ASSERT(m_count == 0, QStringLiteral("Counter destroyed with %1 increments alive").arg(m_count));
}

Counter::ScopedIncrement Counter::getScopedIncrement()
{
    return ScopedIncrement(this);
}

void Counter::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Checked again after every wake-up, so a spurious one, or a share taken meanwhile, keeps the
    // caller waiting.
    m_zero.wait(lock, [this]() { return m_count == 0; });
}

int Counter::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

void Counter::increment()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
}

void Counter::decrement()
{
    // Notified under the lock: a waiter that returns and destroys the counter cannot do so before
    // this call has let go of it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_count == 0)
        m_zero.notify_all();
}

} // namespace vela::utils
