#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include "platform/aio/timer.h"
#include "platform/utils/move_only_func.h"

namespace vela::hpm::cluster {

/**
 * Answers that must come within one fixed wait, such as a client's answer that waits for the
 * store: each handler runs once, with the operation's own answer when that comes first, or with
 * false once the wait has passed (and `onLate` runs then, to count or log it).
 *
 * Threads: watch() and the timer run on the object's thread; stop() there too, or once nothing
 * can run there any more.
 */
class AnswerDeadlines
{
public:
    using Handler = utils::MoveOnlyFunc<void(bool /*done*/)>;

    /** One handler waiting for its answer; answer() runs it the first time only. */
    struct Pending
    {
        Handler handler;
        void answer(bool done)
        {
            if (auto h = std::exchange(handler, nullptr))
                h(done);
        }
    };

    AnswerDeadlines(
        network::aio::AbstractAioThread* aioThread,
        std::chrono::milliseconds wait,
        utils::MoveOnlyFunc<void()> onLate);

    /** Answers `pending` with false when it has not been answered `wait` from now. */
    void watch(std::shared_ptr<Pending> pending);

    /** Answers every handler still waiting with false; no wait is watched afterwards. */
    void stop();

private:
    void arm();
    void onTimer();

    const std::chrono::milliseconds m_wait;
    utils::MoveOnlyFunc<void()> m_onLate;
    network::aio::Timer m_timer;
    /** Oldest first: every one waits the same time, so the front ends first. */
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Pending>>> m_waits;
};

} // namespace vela::hpm::cluster
