#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <QtCore/QByteArray>

#include "platform/utils/move_only_func.h"

namespace vela::hpm { class PeerRegistrator; }

namespace vela::hpm::http {

/**
 * Builds the listening peers report (its compact JSON text) on a thread of its own, so that no I/O
 * thread spends the build, and the STUN requests queued to it do not wait for it. Requests that
 * come while a build runs wait for the next one, and one build answers every request waiting for
 * it. At most `maxWaiting` requests wait (http/maxWaitingReports); submit() refuses more. The
 * thread runs at a lower priority (kNiceness) than the I/O threads.
 */
class ListeningPeersReportBuilder
{
public:
    /** Called on the builder's thread with the report's JSON text. */
    using Answer = vela::utils::MoveOnlyFunc<void(QByteArray json)>;

    ListeningPeersReportBuilder(const PeerRegistrator& peerRegistrator, std::size_t maxWaiting);
    /** Stops the thread once its build has ended; requests still waiting are dropped unanswered. */
    ~ListeningPeersReportBuilder();

    ListeningPeersReportBuilder(const ListeningPeersReportBuilder&) = delete;
    ListeningPeersReportBuilder& operator=(const ListeningPeersReportBuilder&) = delete;

    /** Queues `answer` for the next build; false, and nothing queued, when the queue is full. Any thread. */
    bool submit(Answer answer);

    /** The builder thread's nice value: it yields the cores to the I/O threads. */
    static constexpr int kNiceness = 10;

    /** The JSON text of the report as the HTTP handler answers it. */
    static QByteArray buildJson(const PeerRegistrator& peerRegistrator);

private:
    void run();

    const PeerRegistrator& m_peerRegistrator; //< outlives the builder
    const std::size_t m_maxWaiting; //< see submit()
    std::mutex m_mutex; //< guards the two below
    std::vector<Answer> m_waiting; //< requests for the next build
    bool m_stopping = false; //< set by the destructor
    std::condition_variable m_wakeUp; //< a request came, or the builder stops
    std::thread m_thread; //< runs run(); started last
};

} // namespace vela::hpm::http
