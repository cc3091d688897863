/*
 * Keeps pending answers in a queue and one timer set for the front entry. The operation's answer
 * and the deadline share the handler, so whichever comes second finds it empty. watch() arms the
 * timer just for a first entry; after that onTimer() clears the front and arms it for the next.
 */
#include "answer_deadlines.h"

#include <algorithm>

namespace vela::hpm::cluster {

using namespace std::chrono;

AnswerDeadlines::AnswerDeadlines(
    network::aio::AbstractAioThread* aioThread,
    milliseconds wait,
    utils::MoveOnlyFunc<void()> onLate)
    :
    m_wait(wait),
    m_onLate(std::move(onLate)),
    m_timer(aioThread)
{
}

void AnswerDeadlines::watch(std::shared_ptr<Pending> pending)
{
    if (!pending->handler)
        return; //< answered already
    m_waits.emplace_back(steady_clock::now() + m_wait, std::move(pending));
    if (m_waits.size() == 1)
        arm();
}

void AnswerDeadlines::arm()
{
    if (m_waits.empty())
        return;
    // Rounded up: with 1.2 ms left, a 1 ms timer would fire early and find nothing due.
    const auto wait = ceil<milliseconds>(m_waits.front().first - steady_clock::now());
    m_timer.start(std::max(wait, milliseconds::zero()), [this]() { onTimer(); });
}

void AnswerDeadlines::onTimer()
{
    const auto now = steady_clock::now();
    while (!m_waits.empty() && (m_waits.front().first <= now || !m_waits.front().second->handler))
    {
        auto pending = std::move(m_waits.front().second);
        m_waits.pop_front();
        if (pending->handler)
        {
            if (m_onLate)
                m_onLate();
            pending->answer(false);
        }
    }
    arm();
}

void AnswerDeadlines::stop()
{
    m_timer.pleaseStopSync();
    auto waits = std::move(m_waits);
    m_waits.clear();
    for (auto& [deadline, pending]: waits)
        pending->answer(false);
}

} // namespace vela::hpm::cluster
