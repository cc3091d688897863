#include "request_processor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/hpm/api/method_type.h"
#include "platform/utils/log/log.h"
#include "platform/utils/log/rate_limited_log.h"
#include "platform/utils/mutex.h"

namespace vela::hpm {

namespace {

vela::utils::log::RateLimitedKind kRefusedServerRequests("refused server requests");

} // namespace

ReplayMemoryLimits ReplayMemoryLimits::fromSettings(const conf::Settings& settings)
{
    ReplayMemoryLimits limits;
    limits.idsPerIdentity = settings.stun().replayMemorySize;
    limits.keepFor = settings.stun().replayMemoryTime;
    return limits;
}

//-------------------------------------------------------------------------------------------------
// RequestProcessor::ReplayMemory.

/**
 * Transaction ids of signed requests per identity, each with where it came from, in arrival order.
 * An id leaves when it is older than keepFor, when its identity has idsPerIdentity newer ones, or
 * when the whole memory has maxEntries newer ones.
 */
class RequestProcessor::ReplayMemory
{
public:
    enum class Verdict { firstSeen, retransmission, replay };

    /** Where a request came from. */
    struct Origin
    {
        bool udp = false;
        SocketAddress source;
        /** For comparison only, never dereferenced; null over UDP. */
        const void* connection = nullptr;

        bool operator==(const Origin& other) const
        {
            return udp == other.udp && source == other.source && connection == other.connection;
        }
    };

    explicit ReplayMemory(const ReplayMemoryLimits& limits):
        m_limits(limits)
    {
        if (m_limits.idsPerIdentity == 0)
            m_limits.idsPerIdentity = 1;
        if (m_limits.maxEntries == 0)
            m_limits.maxEntries = 1;
    }

    /** Records the request unless it was seen; `firstOrigin` gets the origin of a replayed one. */
    Verdict check(
        const MediaserverData& identity, const QByteArray& transactionId, const Origin& origin,
        Origin* firstOrigin)
    {
        const auto now = std::chrono::steady_clock::now();
        KwMutexLocker locker(&m_mutex);
        forgetExpired(now);

        const TransactionKey key(transactionId);
        auto identityIt = m_identities.find(identity);
        if (identityIt != m_identities.end())
        {
            for (const Seen& seen: identityIt->second)
            {
                if (!(seen.transactionId == key))
                    continue;
                if (seen.origin == origin)
                    return Verdict::retransmission;
                *firstOrigin = seen.origin;
                return Verdict::replay;
            }
        }
        else
        {
            identityIt = m_identities.emplace(identity, SeenList()).first;
        }

        const std::uint64_t sequence = ++m_lastSequence;
        identityIt->second.push_back(Seen{key, origin, sequence});
        // The identity's key in the map, so that the order entry shares its bytes.
        m_order.push_back(Order{identityIt->first, sequence, now});
        ++m_entryCount;
        if (identityIt->second.size() > m_limits.idsPerIdentity)
        {
            identityIt->second.pop_front(); //< its Order entry is skipped when it comes up
            --m_entryCount;
        }
        while (m_entryCount > m_limits.maxEntries && !m_order.empty())
        {
            if (!m_fullReported)
            {
                VELA_WARNING(this, "Replay memory is full (%1 transaction ids): the oldest are "
                    "forgotten before %2 ms", m_limits.maxEntries, m_limits.keepFor.count());
                m_fullReported = true;
            }
            forgetFront();
        }
        return Verdict::firstSeen;
    }

    std::size_t entryCount() const
    {
        KwMutexLocker locker(&m_mutex);
        return m_entryCount;
    }

    std::size_t identityCount() const
    {
        KwMutexLocker locker(&m_mutex);
        return m_identities.size();
    }

private:
    /** A transaction id kept inline (12 bytes from the parser; longer ones are cut, with their size). */
    struct TransactionKey
    {
        std::array<char, 16> bytes{};
        int size = 0;

        explicit TransactionKey(const QByteArray& id):
            size(id.size())
        {
            std::memcpy(bytes.data(), id.constData(), std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(id.size())));
        }

        bool operator==(const TransactionKey& other) const { return size == other.size && bytes == other.bytes; }
    };

    struct Seen
    {
        TransactionKey transactionId;
        Origin origin;
        std::uint64_t sequence = 0; //< its Order entry
    };

    /**
     * The ids of one identity, oldest first. Most identities have one or two, so this is a vector
     * (one allocation of their size) consumed from the front, compacted once half is consumed.
     */
    class SeenList
    {
    public:
        std::vector<Seen>::const_iterator begin() const { return m_items.begin() + static_cast<std::ptrdiff_t>(m_head); }
        std::vector<Seen>::const_iterator end() const { return m_items.end(); }
        std::size_t size() const { return m_items.size() - m_head; }
        bool empty() const { return size() == 0; }
        const Seen& front() const { return m_items[m_head]; }

        void push_back(Seen seen)
        {
            if (m_head > 0 && m_items.size() == m_items.capacity())
                compact();
            m_items.push_back(std::move(seen));
        }

        void pop_front()
        {
            ++m_head;
            if (m_head == m_items.size())
            {
                m_items.clear();
                m_head = 0;
            }
            else if (m_head * 2 >= m_items.size())
            {
                compact();
            }
        }

    private:
        void compact()
        {
            m_items.erase(m_items.begin(), m_items.begin() + static_cast<std::ptrdiff_t>(m_head));
            m_head = 0;
        }

        std::vector<Seen> m_items;
        std::size_t m_head = 0; //< m_items before it are consumed
    };

    struct Order
    {
        MediaserverData identity;
        std::uint64_t sequence = 0;
        std::chrono::steady_clock::time_point seenAt;
    };

    void forgetExpired(std::chrono::steady_clock::time_point now)
    {
        while (!m_order.empty() && now - m_order.front().seenAt >= m_limits.keepFor)
            forgetFront();
    }

    /** Forgets the oldest entry of m_order (and its id, unless its identity dropped it already). */
    void forgetFront()
    {
        const Order order = std::move(m_order.front());
        m_order.pop_front();
        const auto identityIt = m_identities.find(order.identity);
        if (identityIt == m_identities.end())
            return;
        auto& seen = identityIt->second;
        if (!seen.empty() && seen.front().sequence == order.sequence)
        {
            seen.pop_front();
            --m_entryCount;
        }
        if (seen.empty())
            m_identities.erase(identityIt);
    }

    ReplayMemoryLimits m_limits;
    mutable KwMutex m_mutex; //< guards the members below
    std::map<MediaserverData, SeenList> m_identities; //< ids in arrival order, never empty
    std::deque<Order> m_order; //< every id in arrival order, some already dropped by their identity
    std::size_t m_entryCount = 0; //< ids in m_identities
    std::uint64_t m_lastSequence = 0;
    bool m_fullReported = false; //< the full memory is logged once
};

//-------------------------------------------------------------------------------------------------
// RequestProcessor.

RequestProcessor::RequestProcessor(
    AbstractCloudDataProvider* cloudData,
    ReplayMemoryLimits replayLimits)
    :
    m_cloudData(cloudData),
    m_replayMemory(std::make_unique<ReplayMemory>(replayLimits))
{
}

RequestProcessor::~RequestProcessor() = default;

std::size_t RequestProcessor::replayMemoryEntryCount() const
{
    return m_replayMemory->entryCount();
}

std::size_t RequestProcessor::replayMemoryIdentityCount() const
{
    return m_replayMemory->identityCount();
}

api::ResultCode RequestProcessor::getMediaserverData(
    const ConnectionPtr& connection,
    vela::stun::Message& request,
    MediaserverData* outData,
    QByteArray* errorMessage)
{
    const api::ResultCode result = verifyMediaserverData(connection, request, outData, errorMessage);
    if (result != api::ResultCode::ok)
        logRefusedServerRequest(connection, request, *errorMessage);
    return result;
}

void RequestProcessor::logRefusedServerRequest(
    const ConnectionPtr& connection,
    const vela::stun::Message& request,
    const QByteArray& reason) const
{
    using namespace vela::stun::extension;
    // The claimed identity, as sent: it may be anything, and is shown only as text.
    const auto* systemId = request.getAttribute<vela::stun::attrs::Unknown>(attrs::SystemId::kType);
    const auto* serverId = request.getAttribute<vela::stun::attrs::Unknown>(attrs::ServerId::kType);
    VELA_LOG_LIMITED(kRefusedServerRequests, vela::utils::log::Level::info, this,
        "Refused %1 from %2 (system %3, server %4): %5",
        api::methodName(request.header.method),
        connection->getSourceAddress(),
        systemId ? vela::utils::log::printable(systemId->getString()) : QStringLiteral("none"),
        serverId ? vela::utils::log::printable(serverId->getString()) : QStringLiteral("none"),
        reason);
}

api::ResultCode RequestProcessor::verifyMediaserverData(
    const ConnectionPtr& connection,
    vela::stun::Message& request,
    MediaserverData* outData,
    QByteArray* errorMessage)
{
    using namespace vela::stun::extension;

    const auto systemIdAttribute = request.getAttribute<vela::stun::attrs::Unknown>(attrs::SystemId::kType);
    if (!systemIdAttribute)
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2 without SystemId",
            request.header.method, connection->getSourceAddress());
        m_refusedRequests.addFor(RefusalReason::systemIdMissing);
        *errorMessage = "Attribute SystemId is required";
        return api::ResultCode::badRequest;
    }

    const auto serverIdAttribute = request.getAttribute<vela::stun::attrs::Unknown>(attrs::ServerId::kType);
    if (!serverIdAttribute)
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2 without ServerId",
            request.header.method, connection->getSourceAddress());
        m_refusedRequests.addFor(RefusalReason::serverIdMissing);
        *errorMessage = "Attribute ServerId is required";
        return api::ResultCode::badRequest;
    }

    MediaserverData identity(systemIdAttribute->getString(), serverIdAttribute->getString());

    if (!m_cloudData)
    {
        *outData = std::move(identity);
        return api::ResultCode::ok;
    }

    const auto system = m_cloudData->getSystem(identity.systemId);
    if (!system)
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2, system %3 could not be found",
            request.header.method, connection->getSourceAddress(), identity.systemId);
        m_refusedRequests.addFor(RefusalReason::unknownSystem);
        *errorMessage = "System could not be found";
        return api::ResultCode::notAuthorized;
    }

    if (!request.verifyIntegrity(identity.systemId, system->authKey))
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2 (system %3) with wrong message integrity",
            request.header.method, connection->getSourceAddress(), identity.systemId);
        m_refusedRequests.addFor(RefusalReason::wrongIntegrity);
        *errorMessage = "Wrong message integrity";
        return api::ResultCode::notAuthorized;
    }

    // Only the key holder can make a request that verifies; anyone who saw one can send it again.
    ReplayMemory::Origin origin;
    origin.udp = connection->transportProtocol() == vela::network::TransportProtocol::udp;
    origin.source = connection->getSourceAddress();
    if (!origin.udp)
        origin.connection = connection.get();
    ReplayMemory::Origin firstOrigin;
    const auto verdict = m_replayMemory->check(identity, request.header.transactionId, origin, &firstOrigin);
    if (verdict == ReplayMemory::Verdict::replay)
    {
        m_refusedRequests.addFor(RefusalReason::replayed);
        VELA_WARNING(this, "Refusing request %1 from %2 (%3.%4): transaction %5 came from %6 already",
            request.header.method, origin.source, identity.systemId, identity.serverId,
            request.header.transactionId.toHex(), firstOrigin.source);
        *errorMessage = "Replayed request";
        return api::ResultCode::notAuthorized;
    }
    if (verdict == ReplayMemory::Verdict::retransmission)
    {
        VELA_DEBUG(this, "Request %1 from %2 (%3.%4) is a retransmission of transaction %5",
            request.header.method, origin.source, identity.systemId, identity.serverId,
            request.header.transactionId.toHex());
    }

    *outData = std::move(identity);
    return api::ResultCode::ok;
}

bool RequestProcessor::authenticateRequest(
    const ConnectionPtr& connection,
    vela::stun::Message& request,
    MediaserverData* outData)
{
    QByteArray errorMessage;
    const auto resultCode = getMediaserverData(connection, request, outData, &errorMessage);
    if (resultCode != api::ResultCode::ok)
    {
        sendErrorResponse(
            connection, request.header, resultCode,
            api::resultCodeToStunErrorCode(resultCode), std::move(errorMessage));
        return false;
    }
    return true;
}

const char* RequestProcessor::toString(RefusalReason reason)
{
    switch (reason)
    {
        case RefusalReason::systemIdMissing: return "systemIdMissing";
        case RefusalReason::serverIdMissing: return "serverIdMissing";
        case RefusalReason::unknownSystem: return "unknownSystem";
        case RefusalReason::wrongIntegrity: return "wrongIntegrity";
        case RefusalReason::replayed: return "replayed";
    }
    return "unknown";
}

QByteArray RequestProcessor::resultCodeReasonPhrase(api::ResultCode resultCode)
{
    return QString(api::toString(resultCode)).toLatin1();
}

} // namespace vela::hpm
