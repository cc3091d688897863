#pragma once

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "platform/socket/system_error.h"
#include "platform/utils/move_only_func.h"

namespace vela::network::aio {

/** Calls `handler` (when set) as a cancelled operation completes: SystemError::interrupted. */
template<typename... Args>
void completeInterrupted(utils::MoveOnlyFunc<void(SystemError::ErrorCode, Args...)>& handler)
{
    if (handler)
        handler(SystemError::interrupted, Args()...);
}

/**
 * The started and not yet completed asynchronous operations of one object, so that each of them
 * completes exactly once: with its outcome, or with SystemError::interrupted when the object
 * cancels it, stops or is destroyed. Used on the object's I/O thread only.
 *
 *   auto completion = m_operations.add(std::move(handler));
 *   asioObject.async_x(..., [completion](const error_code& e) { completion->complete(code(e)); });
 *   ...
 *   m_operations.interruptAll(); // cancel, stop, destruction: every handler gets interrupted now
 *
 * A Completion is shared with the lower layer's callback, which may come after the object is gone
 * or after the operation was interrupted: complete() then does nothing, and the callback must not
 * touch the object unless isPending() (the object is alive while an operation of it is pending).
 */
class PendingOperations
{
public:
    /** One pending operation; see Completion. */
    class Operation
    {
    public:
        virtual ~Operation() = default;

    protected:
        friend class PendingOperations;
        virtual void interrupt() = 0;
        /** Takes the operation out of its list; the list no longer interrupts it. */
        void detach()
        {
            // The list may hold the last reference: nothing of this object is touched after.
            PendingOperations* owner = std::exchange(m_owner, nullptr);
            if (owner)
                owner->remove(this);
        }

        PendingOperations* m_owner = nullptr; //< the list holding the operation; null once complete
    };

    /** An operation whose handler takes (SystemError::ErrorCode, Args...). */
    template<typename... Args>
    class Completion: public Operation
    {
    public:
        using Handler = utils::MoveOnlyFunc<void(SystemError::ErrorCode, Args...)>;

        explicit Completion(Handler handler): m_handler(std::move(handler)) {}

        /** Calls the handler with the outcome, unless the operation has completed already. */
        void complete(SystemError::ErrorCode errorCode, Args... args)
        {
            if (!m_handler)
                return;
            Handler handler = std::move(m_handler);
            m_handler = nullptr;
            detach();
            handler(errorCode, std::move(args)...);
        }

        /** The handler has not been called yet. */
        bool isPending() const { return static_cast<bool>(m_handler); }

    protected:
        void interrupt() override { complete(SystemError::interrupted, Args()...); }

    private:
        Handler m_handler; //< empty once called
    };

    PendingOperations() = default;
    /** Interrupts what is still pending (an owner normally has done so when it stopped). */
    ~PendingOperations() { interruptAll(); }

    PendingOperations(const PendingOperations&) = delete;
    PendingOperations& operator=(const PendingOperations&) = delete;

    /** Registers a started operation; an empty handler is allowed (its completion goes nowhere). */
    template<typename... Args>
    std::shared_ptr<Completion<Args...>> add(
        utils::MoveOnlyFunc<void(SystemError::ErrorCode, Args...)> handler)
    {
        auto completion = std::make_shared<Completion<Args...>>(std::move(handler));
        if (completion->isPending())
        {
            completion->m_owner = this;
            m_operations.push_back(completion);
        }
        return completion;
    }

    /**
     * Completes every registered operation with SystemError::interrupted, in the order they were
     * started, before returning. Operations that these handlers start stay pending.
     */
    void interruptAll()
    {
        auto operations = std::move(m_operations);
        m_operations.clear();
        for (auto& operation: operations)
            operation->m_owner = nullptr;
        for (auto& operation: operations)
            operation->interrupt();
    }

    bool empty() const { return m_operations.empty(); }

private:
    void remove(Operation* operation)
    {
        auto it = std::find_if(m_operations.begin(), m_operations.end(),
            [operation](const auto& item) { return item.get() == operation; });
        if (it != m_operations.end())
            m_operations.erase(it);
    }

    /** Held in place for the usual one or two operations (a read and a send). */
    boost::container::small_vector<std::shared_ptr<Operation>, 2> m_operations;
};

} // namespace vela::network::aio
