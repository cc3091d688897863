#pragma once

#include <memory>

#include "platform/utils/move_only_func.h"

namespace vela::utils {

/**
 * Runs a completion once a group of handlers has finished:
 *
 *   {
 *       BarrierHandler barrier([this]() { onAllDone(); });
 *       for (auto& item: m_items)
 *           item.start(barrier.fork());
 *   } // the barrier's own share goes here
 *
 * The completion runs exactly once, when the BarrierHandler has been destroyed and every handler
 * given by fork() has either been called or been destroyed without a call (a dropped handler never
 * blocks the barrier). It runs on the thread that gave back the last share: inside the last
 * handler's call, inside the destruction of the last dropped handler, or in ~BarrierHandler when
 * every handler has already run. Calling one handler more than once has no further effect. The
 * completion must not throw. Forked handlers may be called on any threads.
 */
class BarrierHandler
{
public:
    explicit BarrierHandler(MoveOnlyFunc<void()> completion);
    ~BarrierHandler();

    BarrierHandler(const BarrierHandler&) = delete;
    BarrierHandler& operator=(const BarrierHandler&) = delete;

    /** A new handler that the completion waits for. */
    MoveOnlyFunc<void()> fork();

private:
    class Shared;

    /** The share of the barrier itself; every forked handler holds another one. */
    std::shared_ptr<Shared> m_shared;
};

} // namespace vela::utils
