/*
 * Carries messages between instances over Redis pub/sub. start() subscribes to this instance's
 * inbox, and onMessage() decodes what arrives and hands it to the handler; send() publishes to the
 * receiver's inbox through the directory's connection. Both directions pass the same decode check
 * and count their failures in the metrics.
 */
#include "cluster_bus.h"

#include <algorithm>

#include "platform/utils/log/log.h"

namespace vela::hpm::cluster {

using namespace std::chrono;
using redis::RedisConnection;
using redis::RedisReply;
using Status = RedisConnection::Status;

QByteArray ClusterBus::inboxChannel(const QString& instanceId)
{
    return "vela:cluster:inbox:" + instanceId.toUtf8();
}

ClusterBus::ClusterBus(ClusterDirectory* directory, ClusterMetrics* metrics):
    network::aio::BasicPollable(directory->getAioThread()),
    m_directory(directory),
    m_metrics(metrics),
    m_settings(directory->settings()),
    m_subscription(m_settings, directory->getAioThread(), {inboxChannel(m_settings.instanceId)})
{
}

ClusterBus::~ClusterBus()
{
    // Stopped here, while the members still exist: from the base's destructor a virtual call would
    // no longer reach this class's stopWhileInAioThread().
    pleaseStopSync();
}

void ClusterBus::start(MessageHandler handler)
{
    dispatch(
        [this, handler = std::move(handler)]() mutable
        {
            m_handler = std::move(handler);
            m_subscription.start(
                [this](QByteArray /*channel*/, QByteArray payload) { onMessage(payload); },
                [this](std::uint64_t /*connectionNumber*/)
                {
                    m_subscribed = true;
                    VELA_INFO(this, "Cluster inbox of %1 subscribed", m_settings.instanceId);
                    if (m_subscriptionHandler)
                        m_subscriptionHandler(true);
                },
                [this](const QString& reason) { onLost(reason); });
        });
}

void ClusterBus::setSubscriptionHandler(utils::MoveOnlyFunc<void(bool)> handler)
{
    m_subscriptionHandler = std::move(handler);
}

void ClusterBus::resubscribe(const QString& reason)
{
    post([this, reason]() { m_subscription.resubscribe(reason); });
}

void ClusterBus::onLost(const QString& reason)
{
    // The exchange reports a loss once per subscription; a further failure before the next success
    // finds false and stays silent.
    if (m_subscribed.exchange(false))
    {
        VELA_WARNING(this, "Cluster inbox subscription lost: %1", reason);
        if (m_subscriptionHandler)
            m_subscriptionHandler(false);
    }
}

void ClusterBus::onMessage(const QByteArray& payload)
{
    QString problem;
    auto message = ClusterMessage::decode(payload, m_settings.maxMessageBytes, &problem);
    if (message && message->to != m_settings.instanceId)
        problem = "addressed to another instance";
    if (!message || !problem.isEmpty())
    {
        m_metrics->add(ClusterCounter::malformedMessages);
        VELA_WARNING(this, "Cluster message of %1 bytes refused: %2", payload.size(), problem);
        return;
    }
    if (m_handler)
        m_handler(std::move(*message));
}

void ClusterBus::send(ClusterMessage message, SendHandler handler)
{
    message.from = m_settings.instanceId;
    const QByteArray encoded = message.encode();
    QString problem;
    // Runs the receiver's own check on the encoded bytes, size limit included, so a message it
    // would refuse fails here and is not published.
    if (!ClusterMessage::decode(encoded, m_settings.maxMessageBytes, &problem))
    {
        VELA_WARNING(this, "Cluster %1 for session %2 not sent: %3", toString(message.type),
            QString::fromUtf8(message.sessionId.toHex()), problem);
        m_metrics->add(ClusterCounter::forwardingFailures);
        // Posted, so that the handler does not run inside send(), where the caller may still be
        // changing its own state.
        return getAioThread()->post([handler = std::move(handler)]() mutable { handler(false); });
    }
    m_directory->execute({"PUBLISH", inboxChannel(message.to), encoded},
        [metrics = m_metrics, handler = std::move(handler)](Status status, RedisReply reply) mutable
        {
            // PUBLISH answers with the number of subscribers reached. An answer of 0 means that
            // nobody listens on that inbox, so it counts as a failure even though the command
            // succeeded.
            const bool delivered = status == Status::ok && !reply.isError()
                && reply.type == RedisReply::Type::integer && reply.integer > 0;
            metrics->add(delivered ? ClusterCounter::forwardedMessages : ClusterCounter::forwardingFailures);
            handler(delivered);
        });
}

void ClusterBus::stopWhileInAioThread()
{
    // The subscription stops before the handlers are dropped, since its callbacks use them.
    m_subscription.stop();
    m_subscribed = false;
    m_handler = nullptr;
    m_subscriptionHandler = nullptr;
    network::aio::BasicPollable::stopWhileInAioThread();
}

} // namespace vela::hpm::cluster
