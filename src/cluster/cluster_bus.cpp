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
    m_reconnectTimer(directory->getAioThread())
{
}

ClusterBus::~ClusterBus()
{
    pleaseStopSync();
}

void ClusterBus::start(MessageHandler handler)
{
    dispatch(
        [this, handler = std::move(handler)]() mutable
        {
            m_handler = std::move(handler);
            connect();
        });
}

void ClusterBus::setSubscriptionHandler(utils::MoveOnlyFunc<void(bool)> handler)
{
    m_subscriptionHandler = std::move(handler);
}

void ClusterBus::connect()
{
    RedisConnection::Options options;
    options.connectTimeout = std::min<milliseconds>(m_settings.registrationTtl, milliseconds(5000));
    m_subscriber = std::make_unique<RedisConnection>(*m_settings.redisUrl, options, getAioThread());
    const std::uint64_t number = ++m_connectionNumber;
    m_subscriber->setDisconnectHandler(
        [this, number](QString reason)
        {
            if (number == m_connectionNumber)
                onLost(reason);
        });
    m_subscriber->connect(
        [this, number](Status status, QString error)
        {
            if (number != m_connectionNumber || status == Status::interrupted)
                return;
            if (status != Status::ok)
                return onLost(error);
            m_subscriber->subscribe({inboxChannel(m_settings.instanceId)},
                [this](QByteArray /*channel*/, QByteArray payload) { onMessage(payload); },
                [this, number](Status status)
                {
                    if (number != m_connectionNumber || status == Status::interrupted)
                        return;
                    if (status != Status::ok)
                        return onLost("the subscription was refused");
                    m_backOff = ClusterDirectory::kMinimumBackOff;
                    m_subscribed = true;
                    VELA_INFO(this, "Cluster inbox of %1 subscribed", m_settings.instanceId);
                    if (m_subscriptionHandler)
                        m_subscriptionHandler(true);
                });
        });
}

void ClusterBus::resubscribe(const QString& reason)
{
    post(
        [this, reason]()
        {
            if (!m_subscriber || m_reconnectTimer.isActive())
                return; //< not started, or reconnecting already
            ++m_connectionNumber; //< whatever the old connection still reports is stale
            onLost(reason);
        });
}

void ClusterBus::onLost(const QString& reason)
{
    if (m_subscribed.exchange(false))
    {
        VELA_WARNING(this, "Cluster inbox subscription lost: %1", reason);
        if (m_subscriptionHandler)
            m_subscriptionHandler(false);
    }
    const milliseconds delay = m_backOff;
    m_backOff = std::min(m_backOff * 2, ClusterDirectory::kMaximumBackOff);
    m_reconnectTimer.start(delay,
        [this]()
        {
            if (m_subscriber)
            {
                m_subscriber->pleaseStopSync();
                m_subscriber.reset();
            }
            connect();
        });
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
    if (!ClusterMessage::decode(encoded, m_settings.maxMessageBytes, &problem))
    {
        VELA_WARNING(this, "Cluster %1 for session %2 not sent: %3", toString(message.type),
            QString::fromUtf8(message.sessionId.toHex()), problem);
        m_metrics->add(ClusterCounter::forwardingFailures);
        return getAioThread()->post([handler = std::move(handler)]() mutable { handler(false); });
    }
    m_directory->execute({"PUBLISH", inboxChannel(message.to), encoded},
        [metrics = m_metrics, handler = std::move(handler)](Status status, RedisReply reply) mutable
        {
            const bool delivered = status == Status::ok && !reply.isError()
                && reply.type == RedisReply::Type::integer && reply.integer > 0;
            metrics->add(delivered ? ClusterCounter::forwardedMessages : ClusterCounter::forwardingFailures);
            handler(delivered);
        });
}

void ClusterBus::stopWhileInAioThread()
{
    m_reconnectTimer.pleaseStopSync();
    ++m_connectionNumber;
    if (m_subscriber)
    {
        m_subscriber->pleaseStopSync();
        m_subscriber.reset();
    }
    m_subscribed = false;
    m_handler = nullptr;
    m_subscriptionHandler = nullptr;
    network::aio::BasicPollable::stopWhileInAioThread();
}

} // namespace vela::hpm::cluster
