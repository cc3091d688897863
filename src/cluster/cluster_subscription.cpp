/*
 * Keeps one Redis connection subscribed by a cycle of connect(), subscribe, onLost() and a timer
 * that calls connect() again. Each asynchronous step ends either in the subscribed handler or in
 * onLost(), which schedules the next attempt. Callbacks capture the number of their connection and
 * compare it with m_connectionNumber, so raising the number is enough to silence an abandoned
 * connection's reports. stop() breaks the cycle.
 */
#include "cluster_subscription.h"

#include <algorithm>

#include "cluster_directory.h"

namespace vela::hpm::cluster {

using namespace std::chrono;
using redis::RedisConnection;
using Status = RedisConnection::Status;

// Opens nothing: the first connection is made by start(). The settings are kept by reference and
// read again at each connect(), so they must outlive this object.
ClusterSubscription::ClusterSubscription(
    const ClusterSettings& settings,
    network::aio::AbstractAioThread* aioThread,
    std::vector<QByteArray> channels)
    :
    m_settings(settings),
    m_aioThread(aioThread),
    m_channels(std::move(channels)),
    m_backOff(ClusterDirectory::kMinimumBackOff),
    m_reconnectTimer(aioThread)
{
}

ClusterSubscription::~ClusterSubscription()
{
    m_reconnectTimer.pleaseStopSync();
}

void ClusterSubscription::start(MessageHandler message, SubscribedHandler subscribed, LostHandler lost)
{
    m_messageHandler = std::move(message);
    m_subscribedHandler = std::move(subscribed);
    m_lostHandler = std::move(lost);
    connect();
}

void ClusterSubscription::connect()
{
    RedisConnection::Options options;
    // The connect timeout is the registration TTL, but at most 5 seconds: a TTL of 3 s gives 3 s,
    // one of 30 s gives 5 s.
    options.connectTimeout = std::min<milliseconds>(m_settings.registrationTtl, milliseconds(5000));
    m_subscriber = std::make_unique<RedisConnection>(*m_settings.redisUrl, options, m_aioThread);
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
            m_subscriber->subscribe(m_channels,
                [this](QByteArray channel, QByteArray payload)
                {
                    if (m_messageHandler)
                        m_messageHandler(std::move(channel), std::move(payload));
                },
                [this, number](Status status)
                {
                    if (number != m_connectionNumber || status == Status::interrupted)
                        return;
                    if (status != Status::ok)
                        return onLost("the subscription was refused");
                    // Reset only once the subscription is confirmed. A server that accepts
                    // connections but refuses subscriptions therefore still meets growing delays.
                    m_backOff = ClusterDirectory::kMinimumBackOff;
                    if (m_subscribedHandler)
                        m_subscribedHandler(number);
                });
        });
}

void ClusterSubscription::resubscribe(const QString& reason)
{
    if (!m_subscriber || m_reconnectTimer.isActive())
        return; //< not started, or reconnecting already
    // connect() raises the number again, so numbers can skip: resubscribing connection 1 makes it
    // 2, and the next connection is 3.
    ++m_connectionNumber; //< whatever the old connection still reports is stale
    onLost(reason);
}

void ClusterSubscription::onLost(const QString& reason)
{
    if (m_lostHandler)
        m_lostHandler(reason);
    const milliseconds delay = m_backOff;
    // The delay in use was taken before doubling, so successive failures wait for the minimum,
    // twice that, four times that, up to the maximum.
    m_backOff = std::min(m_backOff * 2, ClusterDirectory::kMaximumBackOff);
    m_reconnectTimer.start(delay,
        [this]()
        {
            if (m_subscriber)
            {
                // The old connection is destroyed here and not in onLost() itself, because
                // onLost() can be running inside one of that connection's own callbacks.
                m_subscriber->pleaseStopSync();
                m_subscriber.reset();
            }
            connect();
        });
}

void ClusterSubscription::stop()
{
    // The timer goes first, since its callback would open a new connection after the current one
    // is dropped.
    m_reconnectTimer.pleaseStopSync();
    ++m_connectionNumber;
    if (m_subscriber)
    {
        m_subscriber->pleaseStopSync();
        m_subscriber.reset();
    }
    m_messageHandler = nullptr;
    m_subscribedHandler = nullptr;
    m_lostHandler = nullptr;
}

} // namespace vela::hpm::cluster
