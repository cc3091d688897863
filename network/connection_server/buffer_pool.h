#pragma once

#include <cstddef>
#include <vector>

#include <QtCore/QByteArray>

namespace vela::network::server {

/**
 * Buffers of one capacity kept per thread for the connections of that thread, so that a
 * connection holds a buffer only while it has bytes in it: an idle connection gives its buffers
 * back and takes them again when bytes come. Each thread keeps at most `MaxKept` buffers; more
 * are freed. Buffers only move on the thread that uses them (a connection lives on one I/O
 * thread), so nothing is locked.
 */
template<int Capacity, std::size_t MaxKept>
class BufferPool
{
public:
    static constexpr int kCapacity = Capacity;
    static constexpr std::size_t kMaxKept = MaxKept;

    /** An empty buffer with at least kCapacity bytes reserved. */
    static QByteArray take()
    {
        Kept& kept = buffers();
        if (kept.isAlive && !kept.buffers.empty())
        {
            QByteArray buffer = std::move(kept.buffers.back());
            kept.buffers.pop_back();
            return buffer;
        }
        QByteArray buffer;
        buffer.reserve(kCapacity);
        return buffer;
    }

    /**
     * Takes `buffer` back (it is left empty, without capacity). A buffer of another capacity, one
     * shared with another QByteArray, or one beyond kMaxKept is freed.
     */
    static void give(QByteArray* buffer)
    {
        QByteArray taken = std::move(*buffer);
        *buffer = QByteArray();
        Kept& kept = buffers();
        if (!kept.isAlive || taken.capacity() != kCapacity || !taken.isDetached()
            || kept.buffers.size() >= kMaxKept)
        {
            return;
        }
        taken.resize(0);
        kept.buffers.push_back(std::move(taken));
    }

    /** Buffers kept by the calling thread. */
    static std::size_t keptByThisThread() { return buffers().isAlive ? buffers().buffers.size() : 0; }

private:
    /**
     * The buffers of one thread. A connection that goes away while its thread ends (after the
     * thread's objects are destroyed) frees its buffers instead of keeping them.
     */
    struct Kept
    {
        std::vector<QByteArray> buffers;
        bool isAlive = true;

        ~Kept()
        {
            isAlive = false;
            buffers.clear();
        }
    };

    static Kept& buffers()
    {
        thread_local Kept kept;
        return kept;
    }
};

/** Read buffers of stream connections: 16 KiB, at most 64 kept per thread (1 MiB). */
using ReadBufferPool = BufferPool<16 * 1024, 64>;
/** Send chunks of stream connections: 4 KiB, at most 256 kept per thread (1 MiB). */
using SendChunkPool = BufferPool<4 * 1024, 256>;

} // namespace vela::network::server
