#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <QtCore/QByteArray>

#include "load_stats.h"

namespace vela::bench {

/**
 * The outstanding requests of one client thread. A request's transaction id carries its slot and
 * the slot's generation, so that an answer finds its request without a search and a late answer
 * to a request given up as lost is ignored.
 */
class RequestSlots
{
public:
    using Clock = std::chrono::steady_clock;

    RequestSlots(std::size_t count, std::uint32_t threadTag):
        m_slots(count),
        m_threadTag(threadTag)
    {
        m_free.reserve(count);
        for (std::size_t i = count; i > 0; --i)
            m_free.push_back(static_cast<std::uint32_t>(i - 1));
    }

    bool hasFree() const { return !m_free.empty(); }
    std::size_t busyCount() const { return m_slots.size() - m_free.size(); }

    /** Takes a free slot and writes its id into `request` (bytes 8..19). Returns the slot. */
    std::uint32_t take(QByteArray* request, Clock::time_point now)
    {
        const std::uint32_t index = m_free.back();
        m_free.pop_back();
        Slot& slot = m_slots[index];
        slot.busy = true;
        ++slot.generation;
        slot.sentAt = now;
        char* id = request->data() + 8;
        std::memcpy(id, &index, 4);
        std::memcpy(id + 4, &slot.generation, 4);
        std::memcpy(id + 8, &m_threadTag, 4);
        return index;
    }

    /** An answer arrived; true when it matched an outstanding request. */
    bool answer(const char* message, std::size_t size, Clock::time_point now, LoadStats* stats)
    {
        if (size < 20)
            return false;
        std::uint32_t index = 0, generation = 0, tag = 0;
        std::memcpy(&index, message + 8, 4);
        std::memcpy(&generation, message + 12, 4);
        std::memcpy(&tag, message + 16, 4);
        if (tag != m_threadTag || index >= m_slots.size())
            return false;
        Slot& slot = m_slots[index];
        if (!slot.busy || slot.generation != generation)
            return false;
        slot.busy = false;
        m_free.push_back(index);
        ++stats->answered;
        stats->latenciesUs.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - slot.sentAt).count()));
        return true;
    }

    /** Gives up requests older than `timeout`. */
    void expire(Clock::time_point now, std::chrono::milliseconds timeout, LoadStats* stats)
    {
        for (std::uint32_t i = 0; i < m_slots.size(); ++i)
        {
            Slot& slot = m_slots[i];
            if (slot.busy && now - slot.sentAt >= timeout)
            {
                slot.busy = false;
                m_free.push_back(i);
                ++stats->lost;
            }
        }
    }

    /** Counts the requests still outstanding when the run is over. */
    void expireAll(LoadStats* stats)
    {
        stats->inFlight += busyCount();
    }

private:
    struct Slot
    {
        bool busy = false;
        std::uint32_t generation = 0;
        Clock::time_point sentAt;
    };

    std::vector<Slot> m_slots; //< by index, as written into transaction ids
    std::vector<std::uint32_t> m_free; //< free slot indexes
    std::uint32_t m_threadTag; //< written into every transaction id of the thread
};

} // namespace vela::bench
