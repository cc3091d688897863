#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vela::network::server {

/**
 * Limits that keep one peer of a stream server from taking what the other peers need. A server
 * gives the same limits to every connection it makes.
 */
struct StreamConnectionLimits
{
    /**
     * Bytes a connection may have queued for sending (serialised and not yet written to the
     * socket). Above it the connection stops reading (and parsing what it has read) until the
     * queue has drained below half. 0: no cap.
     */
    std::size_t maxQueuedOutgoingBytes = 0;
    /** A connection whose parser holds part of a message longer than this is closed. 0: never. */
    std::chrono::milliseconds incompleteMessageTimeout{0};
};

/**
 * What the connections of one server have done about their limits. Shared by the server's
 * connections (which update it on their threads) and read from any thread.
 */
struct StreamConnectionCounters
{
    /** Times a connection stopped reading because its send queue was over the cap. */
    std::atomic<std::uint64_t> readPauses{0};
    /** Connections closed because a send made no progress for their inactivity time-out. */
    std::atomic<std::uint64_t> stalledSendCloses{0};
    /** Connections closed because a message stayed incomplete for too long. */
    std::atomic<std::uint64_t> incompleteMessageCloses{0};
    /** The largest send queue (bytes) any connection has had. */
    std::atomic<std::uint64_t> peakQueuedOutgoingBytes{0};

    void notePeakQueuedBytes(std::uint64_t bytes)
    {
        std::uint64_t peak = peakQueuedOutgoingBytes.load(std::memory_order_relaxed);
        while (bytes > peak
            && !peakQueuedOutgoingBytes.compare_exchange_weak(peak, bytes, std::memory_order_relaxed))
        {
        }
    }
};

} // namespace vela::network::server
