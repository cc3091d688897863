#include "listening_peers_report_builder.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "network/http/server/abstract_fusion_request_handler.h"
#include "src/registry/listening_peer.h"
#include "src/registry/peer_registrator.h"

namespace vela::hpm::http {

ListeningPeersReportBuilder::ListeningPeersReportBuilder(
    const PeerRegistrator& peerRegistrator, std::size_t maxWaiting)
    :
    m_peerRegistrator(peerRegistrator),
    m_maxWaiting(maxWaiting),
    m_thread([this]() { run(); })
{
}

ListeningPeersReportBuilder::~ListeningPeersReportBuilder()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wakeUp.notify_all();
    m_thread.join();
}

bool ListeningPeersReportBuilder::submit(Answer answer)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_waiting.size() >= m_maxWaiting)
            return false;
        m_waiting.push_back(std::move(answer));
    }
    m_wakeUp.notify_one();
    return true;
}

QByteArray ListeningPeersReportBuilder::buildJson(const PeerRegistrator& peerRegistrator)
{
    return vela_http::detail::toJsonText(vela_http::detail::toJsonValue(peerRegistrator.getListeningPeers()));
}

void ListeningPeersReportBuilder::run()
{
    // Background work: on busy cores the I/O threads go first. Where that is not allowed, the
    // builder runs at the process's priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNiceness);

    for (;;)
    {
        std::vector<Answer> answers;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wakeUp.wait(lock, [this]() { return m_stopping || !m_waiting.empty(); });
            if (m_stopping)
                return;
            answers.swap(m_waiting);
        }

        // Every request here came before the build started: the report is at least as new.
        const QByteArray json = buildJson(m_peerRegistrator);
        for (auto& answer: answers)
            answer(json);
    }
}

} // namespace vela::hpm::http
