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
        auto& kept = buffers();
        if (!kept.empty())
        {
            QByteArray buffer = std::move(kept.back());
            kept.pop_back();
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
        auto& kept = buffers();
        if (taken.capacity() != kCapacity || !taken.isDetached() || kept.size() >= kMaxKept)
            return;
        taken.resize(0);
        kept.push_back(std::move(taken));
    }

    /** Buffers kept by the calling thread. */
    static std::size_t keptByThisThread() { return buffers().size(); }

private:
    static std::vector<QByteArray>& buffers()
    {
        thread_local std::vector<QByteArray> kept;
        return kept;
    }
};

/** Read buffers of stream connections: 16 KiB, at most 64 kept per thread (1 MiB). */
using ReadBufferPool = BufferPool<16 * 1024, 64>;
/** Send chunks of stream connections: 4 KiB, at most 256 kept per thread (1 MiB). */
using SendChunkPool = BufferPool<4 * 1024, 256>;

} // namespace vela::network::server
