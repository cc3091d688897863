#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <tuple>
#include <vector>

namespace vela::test {

/**
 * Records the calls of a completion handler, from any thread, and waits for a number of them.
 * The recorder must outlive every handler it gave out.
 */
template<typename... Args>
class RecordedCalls
{
public:
    static constexpr std::chrono::milliseconds kDefaultDeadline = std::chrono::seconds(20);

    auto handler()
    {
        return [this](Args... args)
        {
            std::lock_guard lock(m_mutex);
            m_calls.emplace_back(std::move(args)...);
            m_changed.notify_all();
        };
    }

    /** True once at least `count` calls were made, false when `deadline` passed before. */
    bool waitFor(std::size_t count, std::chrono::milliseconds deadline = kDefaultDeadline)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&]() { return m_calls.size() >= count; });
    }

    std::vector<std::tuple<Args...>> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    /** The latest call; there must be one. */
    std::tuple<Args...> last() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls.back();
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::tuple<Args...>> m_calls;
};

} // namespace vela::test
