#include "request_processor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <QtCore/QHash>
#include <QtCore/QRandomGenerator>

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
 *
 * Kept compactly, since every registered server leaves two ids here for keepFor: one queue of
 * every id in arrival order, in blocks, and one small record per identity (count, oldest and
 * newest id) that chains the ids of that identity through the queue. An identity is known by a
 * 64-bit hash of its system id and server id keyed with a random seed of the process, so that the
 * memory keeps no copy of the ids' bytes. Two identities taken for one would need the same hash
 * and the same 96-bit transaction id within keepFor.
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
        auto& random = *QRandomGenerator::system();
        m_seeds = {random.generate(), random.generate()};
    }

    /** Records the request unless it was seen; `firstOrigin` gets the origin of a replayed one. */
    Verdict check(
        const MediaserverData& identity, const QByteArray& transactionId, const Origin& origin,
        Origin* firstOrigin)
    {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t identityHash = hashOf(identity);
        const TransactionKey key(transactionId);
        KwMutexLocker locker(&m_mutex);
        forgetExpired(now);

        auto identityIt = m_identities.find(identityHash);
        if (identityIt != m_identities.end())
        {
            for (std::uint64_t sequence = identityIt->second.oldest; sequence != kNone;
                sequence = entryAt(sequence).nextOfIdentity)
            {
                const Entry& seen = entryAt(sequence);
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
            identityIt = m_identities.emplace(identityHash, IdentityIds()).first;
        }

        const std::uint64_t sequence = m_firstSequence + m_order.size();
        m_order.push_back(Entry{identityHash, now, kNone, origin, key});
        IdentityIds& ids = identityIt->second;
        if (ids.count == 0)
            ids.oldest = sequence;
        else
            entryAt(ids.newest).nextOfIdentity = sequence;
        ids.newest = sequence;
        ++ids.count;
        ++m_entryCount;
        if (ids.count > m_limits.idsPerIdentity)
            dropOldestOf(ids); //< its queue entry is skipped when it comes up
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
    static constexpr std::uint64_t kNone = ~std::uint64_t(0);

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

    /** One id in arrival order. */
    struct Entry
    {
        std::uint64_t identity = 0; //< hash of its identity; its record is m_identities[identity]
        std::chrono::steady_clock::time_point seenAt;
        /** The next id of the same identity; kNone for its newest, and once it is dropped. */
        std::uint64_t nextOfIdentity = kNone;
        Origin origin;
        TransactionKey transactionId;
        bool dropped = false; //< no longer remembered: its identity had too many newer ones
    };

    /** The ids of one identity: a chain through m_order, oldest first. */
    struct IdentityIds
    {
        std::uint64_t oldest = kNone; //< sequence of its oldest id
        std::uint64_t newest = kNone; //< sequence of its newest id
        std::size_t count = 0; //< ids in the chain
    };

    Entry& entryAt(std::uint64_t sequence) { return m_order[static_cast<std::size_t>(sequence - m_firstSequence)]; }

    std::uint64_t hashOf(const MediaserverData& identity) const
    {
        const auto hashWith =
            [&identity](uint seed)
            {
                const uint system = qHashBits(identity.systemId.constData(),
                    static_cast<std::size_t>(identity.systemId.size()), seed);
                return qHashBits(identity.serverId.constData(),
                    static_cast<std::size_t>(identity.serverId.size()), system ^ 0x9e3779b9u);
            };
        return (std::uint64_t(hashWith(m_seeds[0])) << 32) | hashWith(m_seeds[1]);
    }

    /** Drops the oldest id of `ids`; its identity still has newer ones. */
    void dropOldestOf(IdentityIds& ids)
    {
        Entry& oldest = entryAt(ids.oldest);
        ids.oldest = oldest.nextOfIdentity;
        oldest.nextOfIdentity = kNone;
        oldest.dropped = true;
        --ids.count;
        --m_entryCount;
    }

    void forgetExpired(std::chrono::steady_clock::time_point now)
    {
        while (!m_order.empty() && now - m_order.front().seenAt >= m_limits.keepFor)
            forgetFront();
    }

    /**
     * Forgets the oldest entry of m_order (and its id, unless its identity dropped it already).
     * The oldest id remembered of all is the oldest of its identity too.
     */
    void forgetFront()
    {
        const Entry& front = m_order.front();
        if (!front.dropped)
        {
            const auto identityIt = m_identities.find(front.identity);
            if (identityIt != m_identities.end())
            {
                IdentityIds& ids = identityIt->second;
                ids.oldest = front.nextOfIdentity;
                --ids.count;
                --m_entryCount;
                if (ids.count == 0)
                    m_identities.erase(identityIt);
            }
        }
        m_order.pop_front();
        ++m_firstSequence;
    }

    ReplayMemoryLimits m_limits;
    std::array<uint, 2> m_seeds{}; //< of the identity hash, random per process
    mutable KwMutex m_mutex; //< guards the members below
    std::unordered_map<std::uint64_t, IdentityIds> m_identities; //< by identity hash; never with count 0
    std::deque<Entry> m_order; //< every id in arrival order, some already dropped by their identity
    std::uint64_t m_firstSequence = 0; //< sequence of m_order.front()
    std::size_t m_entryCount = 0; //< ids remembered (entries of m_order not dropped)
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
