#pragma once

namespace vela::network::server {

/**
 * Lets a function that calls out of an object (into code that may destroy the object) find out
 * whether the object still exists afterwards.
 *
 *   DestructionWatch watch(&m_watchSlot);
 *   m_holder->closeConnection(code, this);
 *   if (watch.objectDestroyed())
 *       return; // touch no member
 *
 * The object's destructor calls m_watchSlot.markDestroyed(). Watches nest: every active watch
 * of the slot is marked.
 */
class DestructionWatch
{
public:
    enum class Status: int
    {
        alive = 0,
        destroyed = 2,
    };

    /** The object's side: the innermost active watch, null when nothing is watching. */
    class Slot
    {
    public:
        void markDestroyed()
        {
            for (DestructionWatch* watch = m_top; watch; watch = watch->m_previous)
                watch->m_status = Status::destroyed;
            m_top = nullptr;
        }

    private:
        friend class DestructionWatch;
        DestructionWatch* m_top = nullptr; //< innermost active watch
    };

// The slot holds the watch's address only while the watch lives (the destructor takes it out).
#if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    explicit DestructionWatch(Slot* slot):
        m_slot(slot),
        m_previous(slot->m_top)
    {
        slot->m_top = this;
    }
#if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic pop
#endif

    ~DestructionWatch()
    {
        if (m_status == Status::alive)
            m_slot->m_top = m_previous;
    }

    DestructionWatch(const DestructionWatch&) = delete;
    DestructionWatch& operator=(const DestructionWatch&) = delete;

    bool objectDestroyed() const { return m_status == Status::destroyed; }

private:
    Slot* m_slot; //< the watched object's slot; not touched once the object is destroyed
    DestructionWatch* m_previous; //< the enclosing watch of the same slot
    Status m_status = Status::alive; //< written by the object's destructor
};

} // namespace vela::network::server
