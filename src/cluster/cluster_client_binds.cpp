/*
 * Shares which instance holds which client bind through one Redis hash and one announcement
 * channel, and keeps a copy of the other instances' binds in memory. publish() and unpublish()
 * change the local table first, then the hash and the channel in one script. On a new subscription
 * load() reads the hash, and onMessage() applies the announcements on top. A barrier, a number
 * sent to this instance's own channel, shows a waiter that earlier announcements have arrived. The
 * tables and the barrier state are used on the directory's thread; the copy and the two handlers
 * have mutexes for other threads.
 */
#include "cluster_client_binds.h"

#include <algorithm>
#include <limits>
#include <set>

#include <QtCore/QList>

#include "cluster_settings.h"
#include "platform/utils/log/log.h"

namespace vela::hpm::cluster {

using namespace std::chrono;
using redis::RedisConnection;
using redis::RedisReply;
using Status = RedisConnection::Status;

namespace {

const QByteArray kHashKey = "vela:cluster:clientbinds";
// The same text as the hash key does not clash: Redis keeps channel names apart from keys.
const QByteArray kChannel = "vela:cluster:clientbinds";
const QByteArray kBarrierPrefix = "vela:cluster:clientbinds:barrier:";

/** KEYS[1] the hash; ARGV: client id, value, channel, announcement. */
const QByteArray kBindScript = R"lua(
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('PUBLISH', ARGV[3], ARGV[4])
return 1
)lua";

/** KEYS[1] the hash; ARGV: client id, instance, run, channel, announcement. Deletes and
 * announces only a value of this run of this instance. */
const QByteArray kUnbindScript = R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if current then
  local owner, run = string.match(current, '^(%S+) (%S+)')
  if owner == ARGV[2] and run == ARGV[3] then
    redis.call('HDEL', KEYS[1], ARGV[1])
    redis.call('PUBLISH', ARGV[4], ARGV[5])
    return 1
  end
end
return 0
)lua";

/**
 * KEYS[1] the hash; ARGV: heartbeat key prefix, this instance, the most entries to return.
 * Deletes the values whose instance has no heartbeat or one of another run (and values that do
 * not read), returns {left out, field, value, ...}: the live values of the other instances, at
 * most ARGV[3], and how many live ones were left out.
 */
const QByteArray kLoadScript = R"lua(
local entries = redis.call('HGETALL', KEYS[1])
local max = tonumber(ARGV[3])
local alive = {}
local out = {0}
local returned = 0
for i = 1, #entries, 2 do
  local field, value = entries[i], entries[i + 1]
  local owner, run = string.match(value, '^(%S+) (%S+)')
  local live = false
  if run then
    if alive[owner] == nil then
      alive[owner] = redis.call('GET', ARGV[1] .. owner) or ''
    end
    live = alive[owner] == run
  end
  if not live then
    redis.call('HDEL', KEYS[1], field)
  elseif owner ~= ARGV[2] then
    if returned < max then
      out[#out + 1] = field
      out[#out + 1] = value
      returned = returned + 1
    else
      out[1] = out[1] + 1
    end
  end
end
return out
)lua";

void writeU8(QByteArray* out, std::uint8_t value)
{
    out->append(static_cast<char>(value));
}

// Writes the highest byte first, the order Reader::integer() expects: 300 in 2 bytes is shifted by
// 8, then by 0, and gives 0x01 0x2c.
void writeBigEndian(QByteArray* out, std::uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out->append(static_cast<char>((value >> shift) & 0xff));
}

// Reads the fields of an announcement front to back. A read past the end returns false instead of
// touching memory outside the data, so decode() can chain its reads and test them together.
class Reader
{
public:
    explicit Reader(const QByteArray& data): m_data(data) {}

    bool integer(int bytes, std::uint64_t* value)
    {
        if (m_data.size() - m_position < bytes)
            return false;
        *value = 0;
        for (int i = 0; i < bytes; ++i)
            *value = (*value << 8) | static_cast<std::uint8_t>(m_data[m_position++]);
        return true;
    }

    bool bytes(int lengthBytes, QByteArray* value)
    {
        // The length comes from the message, so it is compared with what is left before the cast
        // and the copy: a length of 5 with 3 bytes left fails. The position has then already
        // passed the length field, so the reader is of no use after a failure.
        std::uint64_t length = 0;
        if (!integer(lengthBytes, &length) || static_cast<std::uint64_t>(m_data.size() - m_position) < length)
            return false;
        *value = m_data.mid(m_position, static_cast<int>(length));
        m_position += static_cast<int>(length);
        return true;
    }

    bool atEnd() const { return m_position == m_data.size(); }

private:
    // A reference, not a copy: the data must outlive the reader.
    const QByteArray& m_data;
    int m_position = 0;
};

// The result type is a parameter, so that both decoders can refuse in one return statement. A null
// `problem` means the caller does not want the reason.
template<typename T>
std::optional<T> refuse(QString* problem, const QString& why)
{
    if (problem)
        *problem = why;
    return std::nullopt;
}

bool isValidRun(const QByteArray& run)
{
    if (run.isEmpty() || run.size() > ClusterClientBind::kMaxRunLength)
        return false;
    // Printable ASCII without the space. A space inside the run would split it into two words of
    // the value, and both decodeValue() and the scripts would then read a wrong run.
    return std::all_of(run.begin(), run.end(),
        [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f; });
}

} // namespace

// -------------------------------------------------------------------------------------- encoding

QByteArray ClusterClientBind::encodeValue() const
{
    // The words are instance, run, then the endpoints, separated by single spaces. The scripts
    // match the first two words to find the owner, so their order must not change without changing
    // the scripts.
    QByteArray value = instanceId.toUtf8() + ' ' + run;
    for (const SocketAddress& endpoint: endpoints)
        value += ' ' + endpoint.toString().toUtf8();
    return value;
}

// Strict on purpose of both uses: it checks what comes from the store or the channel, and
// publish() passes its own value through it before writing. The client id is separate because it
// is the hash field, not part of the value.
std::optional<ClusterClientBind> ClusterClientBind::decodeValue(const QByteArray& clientId,
    const QByteArray& value, bool endpointsRequired, QString* problem)
{
    using Result = ClusterClientBind;
    if (clientId.isEmpty() || clientId.size() > kMaxClientIdLength)
        return refuse<Result>(problem, QString("client id of 1 to %1 bytes expected").arg(kMaxClientIdLength));
    // Checked before the split, so the length limit also bounds the number of parts made.
    if (value.size() > kMaxValueLength)
        return refuse<Result>(problem, QString("value of more than %1 bytes").arg(kMaxValueLength));
    // QByteArray::split keeps empty parts: a doubled, leading or trailing space is refused below.
    const QList<QByteArray> parts = value.split(' ');
    if (parts.size() < 2)
        return refuse<Result>(problem, "instance and run expected");
    ClusterClientBind bind;
    bind.clientId = clientId;
    bind.instanceId = QString::fromUtf8(parts[0]);
    // fromUtf8() replaces invalid bytes, so the text no longer converts back to the same bytes.
    // The comparison refuses such an id, which would otherwise name a different instance than the
    // one in the store.
    if (!isValidInstanceId(bind.instanceId) || bind.instanceId.toUtf8() != parts[0])
        return refuse<Result>(problem, "malformed instance id");
    bind.run = parts[1];
    if (!isValidRun(bind.run))
        return refuse<Result>(problem, "malformed run");
    // The first two parts are instance and run, so 5 parts mean 3 endpoints. The subtraction
    // cannot go below zero after the size check above.
    const auto endpointCount = static_cast<std::size_t>(parts.size() - 2);
    if (endpointCount > kMaxEndpoints)
        return refuse<Result>(problem, QString("more than %1 endpoints").arg(kMaxEndpoints));
    if (endpointsRequired && endpointCount == 0)
        return refuse<Result>(problem, "no endpoint");
    for (int i = 2; i < parts.size(); ++i)
    {
        const QString text = QString::fromLatin1(parts[i]);
        const SocketAddress endpoint(text);
        if (parts[i].isEmpty() || !SocketAddress::isValidText(text) || endpoint.address().isEmpty()
            || endpoint.port() == 0)
        {
            // Cut to 64 characters, so that a long malformed value does not fill the log line.
            return refuse<Result>(problem, QString("malformed endpoint \"%1\"").arg(text.left(64)));
        }
        bind.endpoints.push_back(endpoint);
    }
    return bind;
}

bool ClusterClientBind::operator==(const ClusterClientBind& other) const
{
    return clientId == other.clientId && instanceId == other.instanceId && run == other.run
        && endpoints == other.endpoints;
}

QString toString(ClusterClientBindEvent::Type type)
{
    switch (type)
    {
        case ClusterClientBindEvent::Type::bound: return "bound";
        case ClusterClientBindEvent::Type::rewritten: return "rewritten";
        case ClusterClientBindEvent::Type::unbound: return "unbound";
    }
    return "unknown";
}

// Layout: "VB", version (1 byte), type (1), sequence (8), client id with a 1-byte length, value
// with a 2-byte length. That is 15 bytes beside the two texts, so a 36-byte id and a 50-byte value
// give 101. decode() reads the same order; a change of layout needs a new version.
QByteArray ClusterClientBindEvent::encode() const
{
    QByteArray out = "VB";
    writeU8(&out, kVersion);
    writeU8(&out, static_cast<std::uint8_t>(type));
    writeBigEndian(&out, sequence, 8);
    // The length and the text are cut alike: an id of 300 bytes is written as 255 and its first
    // 255 bytes. Otherwise the reader would take the rest of the id for the value's length.
    writeU8(&out, static_cast<std::uint8_t>(std::min(bind.clientId.size(), 255)));
    out += bind.clientId.left(255);
    // Works on a copy, as an unbound announcement goes without endpoints and decode() refuses one
    // that has them.
    ClusterClientBind value = bind;
    if (type == Type::unbound)
        value.endpoints.clear();
    const QByteArray text = value.encodeValue().left(0xffff);
    writeBigEndian(&out, static_cast<std::uint64_t>(text.size()), 2);
    out += text;
    return out;
}

std::optional<ClusterClientBindEvent> ClusterClientBindEvent::decode(const QByteArray& data, QString* problem)
{
    using Result = ClusterClientBindEvent;
    Reader reader(data);
    QByteArray magic;
    std::uint64_t version = 0;
    std::uint64_t type = 0;
    ClusterClientBindEvent event;
    if (data.size() < 2 || data.left(2) != "VB")
        return refuse<Result>(problem, "not a client bind announcement");
    reader.integer(1, &version); // the magic's first byte
    reader.integer(1, &version);
    if (!reader.integer(1, &version) || version != kVersion)
        return refuse<Result>(problem, "unknown version");
    // The range is checked before the cast below, so that the event's type cannot hold a number
    // outside 1 to 3.
    if (!reader.integer(1, &type) || type < 1 || type > 3)
        return refuse<Result>(problem, "unknown type");
    event.type = static_cast<Type>(type);
    QByteArray clientId;
    QByteArray value;
    if (!reader.integer(8, &event.sequence) || !reader.bytes(1, &clientId) || !reader.bytes(2, &value))
        return refuse<Result>(problem, "truncated");
    // Leftover bytes mean that the lengths do not describe this message, so it is refused as a
    // whole rather than partly used.
    if (!reader.atEnd())
        return refuse<Result>(problem, "bytes after the end");
    QString why;
    // A bind without an endpoint is of no use to the other instances, but an unbind just names the
    // client and its owner.
    const bool endpointsRequired = event.type != Type::unbound;
    auto bind = ClusterClientBind::decodeValue(clientId, value, endpointsRequired, &why);
    if (!bind)
        return refuse<Result>(problem, why);
    if (event.type == Type::unbound && !bind->endpoints.empty())
        return refuse<Result>(problem, "endpoints in an unbound announcement");
    event.bind = std::move(*bind);
    return event;
}

bool ClusterClientBindEvent::operator==(const ClusterClientBindEvent& other) const
{
    return type == other.type && sequence == other.sequence && bind == other.bind;
}

// ------------------------------------------------------------------------------------ the binds

QByteArray ClusterClientBinds::hashKey() { return kHashKey; }
QByteArray ClusterClientBinds::channel() { return kChannel; }
// One channel per instance, so a barrier comes back to its sender alone. It shares the subscriber
// connection with the announcements; the barriers depend on that, because Redis delivers messages
// to one connection in the order they were published.
QByteArray ClusterClientBinds::barrierChannel(const QString& instanceId)
{
    return kBarrierPrefix + instanceId.toUtf8();
}

ClusterClientBinds::ClusterClientBinds(ClusterDirectory* directory, ClusterMetrics* metrics):
    network::aio::BasicPollable(directory->getAioThread()),
    m_directory(directory),
    m_metrics(metrics),
    m_settings(directory->settings()),
    m_subscription(m_settings, directory->getAioThread(), {kChannel, barrierChannel(m_settings.instanceId)}),
    m_loadRetryTimer(directory->getAioThread()),
    m_livenessTimer(directory->getAioThread()),
    m_waitTimer(directory->getAioThread()),
    m_publishWaits(directory->getAioThread(), kPublishAnswerWait,
        [metrics]() { metrics->add(ClusterCounter::unansweredPublishes); })
{
}

ClusterClientBinds::~ClusterClientBinds()
{
    // Stopped here, before the members go: their callbacks capture this object, and a virtual call
    // from the base's destructor would not reach this class's stopWhileInAioThread().
    pleaseStopSync();
}

// onMessage() calls the handlers while it holds this mutex. Once setHandlers() returns, the former
// handlers are therefore no longer running, but a handler that calls setHandlers() itself would
// deadlock.
void ClusterClientBinds::setHandlers(BoundHandler bound, MovedHandler moved)
{
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_boundHandler = std::move(bound);
    m_movedHandler = std::move(moved);
}

void ClusterClientBinds::start()
{
    dispatch(
        [this]()
        {
            // A second start() does nothing; the subscription is started once.
            if (m_started)
                return;
            m_started = true;
            m_subscription.start(
                [this](QByteArray channel, QByteArray payload) { onMessage(channel, payload); },
                [this](std::uint64_t connectionNumber) { onSubscribed(connectionNumber); },
                [this](const QString& reason) { onLost(reason); });
        });
}

// Returns a copy made under the lock, so the caller can go through it on its own thread while
// announcements keep changing the map.
std::vector<ClusterClientBind> ClusterClientBinds::remoteBinds() const
{
    std::lock_guard<std::mutex> lock(m_remoteMutex);
    std::vector<ClusterClientBind> binds;
    binds.reserve(m_remote.size());
    for (const auto& [clientId, bind]: m_remote)
        binds.push_back(bind);
    return binds;
}

std::size_t ClusterClientBinds::remoteBindCount() const
{
    std::lock_guard<std::mutex> lock(m_remoteMutex);
    return m_remote.size();
}

// ---------------------------------------------------------------------------------- subscription

void ClusterClientBinds::onSubscribed(std::uint64_t connectionNumber)
{
    m_loadBackOff = ClusterDirectory::kMinimumBackOff;
    m_subscribed = true;
    VELA_DEBUG(this, "Cluster client binds of %1 subscribed", m_settings.instanceId);
    // The hash is read after the subscription is in place, not before. A bind written before the
    // read is in the hash, and one written later is announced on the channel; in the other order,
    // a bind between the two steps would be missed.
    load(connectionNumber);
    m_livenessTimer.start(m_settings.heartbeatPeriod(), [this]() { checkLiveness(); });
}

void ClusterClientBinds::resubscribe(const QString& reason)
{
    post(
        [this, reason]()
        {
            m_subscription.resubscribe(reason);
        });
}

void ClusterClientBinds::onLost(const QString& reason)
{
    if (m_subscribed)
        VELA_WARNING(this, "Cluster client bind subscription lost: %1", reason);
    m_subscribed = false;
    // A read still under way is abandoned: its reply finds the subscription gone, or a newer
    // connection number, and is ignored.
    m_loading = false;
    m_received.clear();
    m_livenessTimer.cancelSync();
    // Pub/sub does not send missed messages again, so from here the copy could silently grow out
    // of date. It is emptied, and the next subscription reads the hash anew.
    clearRemote();
    // No barrier comes over this connection any more: every wait goes on (with no copy).
    m_barrierInFlight = false;
    // The largest number releases every wait. It does not equal the last barrier sent, so
    // completeBarrier() would not clear the in-flight flag itself; hence it is cleared beforehand.
    completeBarrier(std::numeric_limits<std::uint64_t>::max());
}

// Reads the hash into the copy. Until a reply is accepted, onMessage() queues announcements in
// m_received instead of applying them. Those queued before this call can be dropped, because their
// values were written to the hash before they were announced and this read comes later.
void ClusterClientBinds::load(std::uint64_t connectionNumber)
{
    m_loading = true;
    m_received.clear();
    // Numbers the reads. When a newer one starts, for instance after the queue has overflowed, the
    // older reply must not replace the copy, as the queue no longer holds the announcements that
    // belong to it.
    const std::uint64_t loadNumber = ++m_loadNumber;
    m_directory->execute({"EVAL", kLoadScript, "1", kHashKey, ClusterDirectory::heartbeatPrefix(),
            m_settings.instanceId.toUtf8(), QByteArray::number(static_cast<qulonglong>(m_settings.maxRemoteClientBinds))},
        [this, connectionNumber, loadNumber](Status status, RedisReply reply)
        {
            if (status == Status::interrupted || connectionNumber != m_subscription.connectionNumber() || !m_subscribed
                || loadNumber != m_loadNumber)
            {
                return;
            }
            // The script returns the count of binds left out, then pairs of client id and value,
            // so a proper reply has an odd size: 3 binds give 7 elements, and no binds give 1.
            if (status != Status::ok || reply.isError() || reply.type != RedisReply::Type::array
                || reply.elements.empty() || reply.elements.size() % 2 != 1)
            {
                // Typically the directory is not connected yet: read again after a while.
                VELA_DEBUG(this, "Cluster client binds not read (%1); reading again",
                    reply.isError() ? QString::fromUtf8(reply.text) : QString("store not reachable"));
                // Takes the current delay before doubling it: the retries wait the minimum, twice
                // that, four times that, up to the maximum. m_loading stays true, so announcements
                // are still queued meanwhile.
                const milliseconds delay = m_loadBackOff;
                m_loadBackOff = std::min(m_loadBackOff * 2, ClusterDirectory::kMaximumBackOff);
                m_loadRetryTimer.start(delay,
                    [this, connectionNumber]()
                    {
                        // The connection may have changed during the delay. The new subscription
                        // starts its own read, so this retry is then dropped.
                        if (connectionNumber == m_subscription.connectionNumber() && m_subscribed)
                            load(connectionNumber);
                    });
                return;
            }
            std::map<QByteArray, ClusterClientBind> loaded;
            std::size_t malformed = 0;
            for (std::size_t i = 1; i + 1 < reply.elements.size(); i += 2)
            {
                QString problem;
                auto bind = ClusterClientBind::decodeValue(
                    reply.elements[i].text, reply.elements[i + 1].text, /*endpointsRequired*/ true, &problem);
                // The script already leaves out this instance's binds, so one that arrives here is
                // counted with the malformed ones.
                if (!bind || bind->instanceId == m_settings.instanceId)
                {
                    ++malformed;
                    continue;
                }
                if (m_local.count(bind->clientId) > 0)
                    continue; //< bound here: the local one counts
                loaded.emplace(bind->clientId, std::move(*bind));
            }
            if (malformed > 0)
            {
                m_metrics->add(ClusterCounter::malformedMessages, malformed);
                VELA_WARNING(this, "%1 malformed client binds in the cluster store ignored", malformed);
            }
            // A negative number would become a huge one in the unsigned type and spoil the
            // counter, so it is taken as 0.
            const auto leftOut = static_cast<std::uint64_t>(std::max<long long>(0, reply.elements[0].integer));
            if (leftOut > 0)
            {
                m_metrics->add(ClusterCounter::refusedRemoteClientBinds, leftOut);
                VELA_WARNING(this, "%1 client binds of other instances not taken in "
                    "(cluster/maxRemoteClientBinds %2)", leftOut, m_settings.maxRemoteClientBinds);
            }
            {
                std::lock_guard<std::mutex> lock(m_remoteMutex);
                // Swapped in as a whole under the lock: remoteBinds() sees the former copy or the
                // new one, not a half-filled map.
                m_remote = std::move(loaded);
            }
            m_loading = false;
            m_loadBackOff = ClusterDirectory::kMinimumBackOff;
            // What came meanwhile is newer than or the same as what the hash held.
            std::deque<ClusterClientBindEvent> received;
            // Emptied before the replay, which runs in the order of arrival, so the last
            // announcement of a client wins. m_synchronized is set after it, since
            // waitForAnnouncements() takes it to mean that the copy is usable.
            received.swap(m_received);
            for (const auto& event: received)
                applyToCopy(event);
            m_synchronized = true;
            VELA_INFO(this, "Cluster client binds of other instances read: %1", remoteBindCount());
        });
}

// Takes the messages of both channels. A barrier releases waits; an announcement goes through
// three steps in order: it settles whether the client is still bound here, then updates the copy
// or the queue, then tells the bound handler.
void ClusterClientBinds::onMessage(const QByteArray& channel, const QByteArray& payload)
{
    if (channel != kChannel)
    {
        bool ok = false;
        const qulonglong number = payload.toULongLong(&ok);
        // The largest 64-bit number has 20 digits, so a longer payload is no barrier of ours even
        // if it parses.
        if (!ok || payload.size() > 20)
        {
            m_metrics->add(ClusterCounter::malformedMessages);
            return;
        }
        // Limited to what was really sent: with 4 sent, a payload of 9 counts as 4, and a wait for
        // barrier 5 goes on waiting.
        return completeBarrier(std::min<std::uint64_t>(number, m_barrierSent));
    }

    QString problem;
    auto event = ClusterClientBindEvent::decode(payload, &problem);
    if (!event)
    {
        m_metrics->add(ClusterCounter::malformedMessages);
        VELA_WARNING(this, "Cluster client bind announcement of %1 bytes refused: %2", payload.size(), problem);
        return;
    }
    const ClusterClientBind& bind = event->bind;
    // The run is compared too, because a restarted instance keeps its id. Its own announcements
    // come back over the channel and must not enter the copy, which holds the binds of others.
    const bool fromHere = bind.instanceId == m_settings.instanceId && bind.run == m_directory->run();
    const auto local = m_local.find(bind.clientId);

    if (fromHere)
    {
        // Marks the bind as announced just for the same sequence. When 5 and 6 are published in
        // quick succession, the return of 5 says nothing about 6, which may still be on its way to
        // the store.
        if (event->type != ClusterClientBindEvent::Type::unbound && local != m_local.end()
            && local->second.sequence == event->sequence)
        {
            local->second.announced = true;
        }
        return;
    }
    if (bind.instanceId == m_settings.instanceId)
        return; //< an earlier run of this instance: gone

    if (event->type != ClusterClientBindEvent::Type::unbound && local != m_local.end())
    {
        // Redis sends one channel's messages in one order, and the script writes and announces in
        // one step. An announcement that arrives before our own was therefore written before it,
        // and our value has replaced it in the hash; one that arrives after ours is newer.
        if (!local->second.announced)
            return; //< the local bind was written after this one: it replaced it
        // A newer bind of the client on another instance: it has moved there.
        const std::uint64_t sequence = local->second.sequence;
        // Removed from the local table before the handler runs, so that a later unpublish() of
        // this sequence finds nothing and rewriteAll() does not write the old bind over the new
        // one.
        m_local.erase(local);
        VELA_DEBUG(this, "Client %1 has bound again on instance %2", bind.clientId, bind.instanceId);
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        if (m_movedHandler)
            m_movedHandler(bind.clientId, sequence);
    }

    if (m_loading)
    {
        if (m_received.size() >= m_settings.maxPendingOperations)
        {
            // Too much at once: read the hash again once this has settled.
            m_metrics->add(ClusterCounter::refusedOperations);
            // The event at hand need not be kept: its value was in the hash before it was
            // announced, so the new read includes it.
            load(m_subscription.connectionNumber());
        }
        else
        {
            // Copied rather than moved, because `bind` refers into the event and the bound handler
            // below still reads it.
            m_received.push_back(*event);
        }
    }
    else
    {
        applyToCopy(*event);
    }

    // A rewritten bind updates the copy but does not reach the handler: the client has not bound
    // again, its instance has just restored the store.
    if (event->type == ClusterClientBindEvent::Type::bound)
    {
        m_metrics->add(ClusterCounter::announcedRemoteClientBinds);
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        if (m_boundHandler)
            m_boundHandler(bind);
    }
}

void ClusterClientBinds::applyToCopy(const ClusterClientBindEvent& event)
{
    const ClusterClientBind& bind = event.bind;
    if (event.type == ClusterClientBindEvent::Type::unbound)
    {
        std::lock_guard<std::mutex> lock(m_remoteMutex);
        const auto it = m_remote.find(bind.clientId);
        // Instance and run must match, because a queued unbind can be older than the hash. If a
        // client left A and bound on B before the read, the copy already holds B when A's unbind
        // is replayed, and B must stay.
        if (it != m_remote.end() && it->second.instanceId == bind.instanceId && it->second.run == bind.run)
            m_remote.erase(it);
        return;
    }
    // A client bound here has no place in the copy. The check is repeated because a queued
    // announcement may be replayed after a local publish().
    if (m_local.count(bind.clientId) > 0)
        return;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(m_remoteMutex);
        const auto it = m_remote.find(bind.clientId);
        // A known client is updated even when the copy is full, since the size stays the same; the
        // limit refuses new clients alone.
        if (it != m_remote.end())
            it->second = bind;
        else if (m_remote.size() >= m_settings.maxRemoteClientBinds)
            refused = true;
        else
            m_remote.emplace(bind.clientId, bind);
    }
    if (refused)
    {
        m_metrics->add(ClusterCounter::refusedRemoteClientBinds);
        VELA_DEBUG(this, "Client bind of %1 on instance %2 not taken in (cluster/maxRemoteClientBinds %3)",
            bind.clientId, bind.instanceId, m_settings.maxRemoteClientBinds);
    }
}

void ClusterClientBinds::clearRemote()
{
    // Until the next successful read, waitForAnnouncements() does not wait: there is no copy worth
    // bringing up to date.
    m_synchronized = false;
    std::lock_guard<std::mutex> lock(m_remoteMutex);
    m_remote.clear();
}

// Drops the binds of instances that went without unbinding. Nothing is announced when an instance
// dies, so the copy's runs are compared with the runs in the heartbeat keys.
void ClusterClientBinds::checkLiveness()
{
    // Started again first, so that the early returns below and a failed query do not end the
    // checks.
    m_livenessTimer.start(m_settings.heartbeatPeriod(), [this]() { checkLiveness(); });
    std::map<QString, std::set<QByteArray>> runs; //< instance -> runs named in the copy
    {
        std::lock_guard<std::mutex> lock(m_remoteMutex);
        for (const auto& [clientId, bind]: m_remote)
            runs[bind.instanceId].insert(bind.run);
    }
    if (runs.empty())
        return;
    std::vector<QByteArray> args{"MGET"};
    std::vector<QString> instances;
    for (const auto& [instance, instanceRuns]: runs)
    {
        args.push_back(ClusterDirectory::heartbeatKey(instance));
        instances.push_back(instance);
    }
    const std::uint64_t number = m_subscription.connectionNumber();
    m_directory->execute(std::move(args),
        [this, number, instances = std::move(instances)](Status status, RedisReply reply)
        {
            // MGET answers with one element per key, in the order of the keys. With another count
            // the values could not be matched to their instances, so the reply is not used.
            if (status != Status::ok || number != m_subscription.connectionNumber() || reply.type != RedisReply::Type::array
                || reply.elements.size() != instances.size())
            {
                return; //< asked again at the next period
            }
            std::map<QString, QByteArray> current; //< instance -> its live run (empty: none)
            for (std::size_t i = 0; i < instances.size(); ++i)
            {
                const RedisReply& value = reply.elements[i];
                // A missing heartbeat comes back as nil and is stored as an empty run. A decoded
                // bind has a run of at least one character, so the two differ and the bind is
                // dropped below.
                current[instances[i]] = value.type == RedisReply::Type::string ? value.text : QByteArray();
            }
            std::size_t dropped = 0;
            {
                std::lock_guard<std::mutex> lock(m_remoteMutex);
                for (auto it = m_remote.begin(); it != m_remote.end();)
                {
                    const auto live = current.find(it->second.instanceId);
                    // An instance that entered the copy after the query is not in `current`;
                    // nothing is known about it yet, so its binds stay until the next check.
                    if (live != current.end() && live->second != it->second.run)
                    {
                        it = m_remote.erase(it);
                        ++dropped;
                    }
                    else
                    {
                        ++it;
                    }
                }
            }
            if (dropped == 0)
                return;
            VELA_INFO(this, "%1 client binds of instances that have gone are forgotten", dropped);
            // Purges them from the hash too (nothing is returned).
            m_directory->execute({"EVAL", kLoadScript, "1", kHashKey, ClusterDirectory::heartbeatPrefix(),
                    m_settings.instanceId.toUtf8(), "0"},
                [](Status, RedisReply) {});
        });
}

// ---------------------------------------------------------------------------------------- writing

void ClusterClientBinds::publish(ClusterClientBind bind, std::uint64_t sequence, PublishHandler handler)
{
    // Shared by the store's reply, the deadline and the function for a stopped object. Whichever
    // answers first takes the handler out, and the others then do nothing.
    auto pending = std::make_shared<PendingPublish>();
    pending->handler = std::move(handler);
    postOrOnStopped(
        [this, bind = std::move(bind), sequence, pending]() mutable
        {
            // Extra endpoints are cut off, as the check below would refuse the whole bind for
            // them. The first ones are kept.
            if (bind.endpoints.size() > ClusterClientBind::kMaxEndpoints)
                bind.endpoints.resize(ClusterClientBind::kMaxEndpoints);
            // Whatever the caller put here is replaced: the unbind script, the liveness check and
            // the load script recognize an owner by exactly this instance and run.
            bind.instanceId = m_settings.instanceId;
            bind.run = m_directory->run();
            QString problem;
            // What the other instances would refuse is not written. An earlier bind of the client
            // stays as it was, because the local table has not been touched yet.
            if (!ClusterClientBind::decodeValue(bind.clientId, bind.encodeValue(), true, &problem))
            {
                VELA_WARNING(this, "Client bind of %1 not published: %2",
                    QString::fromUtf8(bind.clientId.left(64).toHex()), problem);
                return getAioThread()->post([pending]() { pending->answer(false); });
            }
            Local& local = m_local[bind.clientId];
            // Guards against publishes that arrive out of order: with sequence 8 here, a late 7 is
            // answered with false and 8 stays. An equal sequence is written again.
            if (local.sequence > sequence)
                return getAioThread()->post([pending]() { pending->answer(false); }); //< a newer one is here
            local.bind = std::move(bind);
            local.sequence = sequence;
            // False until our own announcement returns. Until then, onMessage() takes another
            // instance's bind of this client for an older one.
            local.announced = false;
            {
                // Bound here now: the copy of another instance's bind is out of date.
                std::lock_guard<std::mutex> lock(m_remoteMutex);
                m_remote.erase(local.bind.clientId);
            }
            // The wait limits the answer, not the write: after the deadline the caller has been
            // told false, yet the bind stays in the local table and may still reach the store.
            m_publishWaits.watch(pending);
            write(local.bind.clientId, ClusterClientBindEvent::Type::bound, pending);
        },
        [pending]() { pending->answer(false); });
}

void ClusterClientBinds::write(
    const QByteArray& clientId, ClusterClientBindEvent::Type type, std::shared_ptr<PendingPublish> pending)
{
    const auto it = m_local.find(clientId);
    if (it == m_local.end())
    {
        if (pending)
            pending->answer(false);
        return;
    }
    ClusterClientBindEvent event;
    event.type = type;
    event.sequence = it->second.sequence;
    event.bind = it->second.bind;
    // One script sets the value and announces it, so no other command comes between them. load()
    // and the order check in onMessage() rely on this.
    m_directory->execute({"EVAL", kBindScript, "1", kHashKey, clientId, event.bind.encodeValue(),
            kChannel, event.encode()},
        [this, pending](Status status, RedisReply reply)
        {
            const bool written = status == Status::ok && !reply.isError();
            // The local entry is kept after a failure, which is what lets rewriteAll() write it
            // later.
            if (!written && status != Status::interrupted)
            {
                // Written again once the directory writes its registrations again.
                m_metrics->add(ClusterCounter::unwrittenClientBinds);
                if (reply.isError())
                    VELA_WARNING(this, "Cluster store refused a client bind: %1", QString::fromUtf8(reply.text));
            }
            if (pending)
                pending->answer(written);
        });
}

void ClusterClientBinds::unpublish(QByteArray clientId, std::uint64_t sequence)
{
    postOrOnStopped(
        [this, clientId = std::move(clientId), sequence]()
        {
            const auto it = m_local.find(clientId);
            // The sequence keeps a late unbind from removing a newer bind: if the client bound
            // again as 8, unpublish() with 7 does nothing.
            if (it == m_local.end() || it->second.sequence != sequence)
                return; //< moved to another instance, or bound here again since
            ClusterClientBindEvent event;
            event.type = ClusterClientBindEvent::Type::unbound;
            event.sequence = sequence;
            event.bind = it->second.bind;
            event.bind.endpoints.clear();
            // Removed before the store answers, so that a rewriteAll() in between does not write
            // the bind back.
            m_local.erase(it);
            // The script deletes the value just when it still names this instance and run. If the
            // client has bound elsewhere meanwhile, the newer value stays and nothing is
            // announced.
            m_directory->execute({"EVAL", kUnbindScript, "1", kHashKey, clientId,
                    m_settings.instanceId.toUtf8(), m_directory->run(), kChannel, event.encode()},
                [this](Status status, RedisReply reply)
                {
                    // A value left behind goes with this run: purged once the run's heartbeat
                    // has gone, or replaced by the client's next bind.
                    if (status == Status::ok && reply.isError())
                        VELA_WARNING(this, "Cluster store refused a client unbind: %1", QString::fromUtf8(reply.text));
                });
        },
        nullptr);
}

// Writes the whole local table to the store again, with the sequences unchanged, for a store that
// may have lost the values. No caller waits for these writes, hence the null pending answer.
void ClusterClientBinds::rewriteAll()
{
    postOrOnStopped(
        [this]()
        {
            if (m_local.empty())
                return;
            VELA_INFO(this, "Writing %1 local client binds again", m_local.size());
            for (auto& [clientId, local]: m_local)
            {
                // The value gets a new place in the order of announcements, so the bind has to see
                // its own announcement again before another instance's bind can count as newer.
                local.announced = false;
                write(clientId, ClusterClientBindEvent::Type::rewritten, nullptr);
            }
        },
        nullptr);
}

// --------------------------------------------------------------------------------------- barriers

void ClusterClientBinds::waitForAnnouncements(BarrierHandler handler)
{
    // Shared because two functions hold it, the one for the thread and the one for a stopped
    // object, and a handler that can only be moved cannot be given to both.
    auto shared = std::make_shared<BarrierHandler>(std::move(handler));
    postOrOnStopped(
        [this, shared]()
        {
            // Without a subscription or a copy there is nothing to wait for, and with too many
            // waits the handler goes on with the copy as it is. Only the last case counts as a
            // refused operation.
            if (!m_subscribed || !m_synchronized || m_barrierWaits.size() >= m_settings.maxPendingOperations)
            {
                if (m_subscribed && m_synchronized)
                    m_metrics->add(ClusterCounter::refusedOperations);
                return (*shared)();
            }
            // A barrier sent already may have passed the announcements of just now.
            m_barrierWaits.push_back({steady_clock::now() + kBarrierWait, m_barrierSent + 1, std::move(*shared)});
            // For later waits the timer is already set: they last equally long, so the front one
            // ends first.
            if (m_barrierWaits.size() == 1)
                armWaitTimer();
            // One barrier is under way at a time. With 4 in flight, new waits ask for 5; when 4
            // returns, completeBarrier() sends 5 once for all of them.
            if (!m_barrierInFlight)
                sendBarrier();
        },
        [shared]() { (*shared)(); });
}

void ClusterClientBinds::sendBarrier()
{
    m_barrierInFlight = true;
    const std::uint64_t number = ++m_barrierSent;
    m_directory->execute({"PUBLISH", barrierChannel(m_settings.instanceId), QByteArray::number(
            static_cast<qulonglong>(number))},
        [this, number](Status status, RedisReply reply)
        {
            if (status == Status::interrupted)
                return;
            // The number of receivers is checked because PUBLISH succeeds without subscribers too;
            // with 0 receivers the barrier would not come back.
            const bool delivered = status == Status::ok && reply.type == RedisReply::Type::integer
                && reply.integer > 0;
            // A late failure of an older barrier is ignored, as the newer one in flight will
            // release its waits as well.
            if (!delivered && number == m_barrierSent)
            {
                // It will not come: the waits go on with the copy as it is.
                m_barrierInFlight = false;
                completeBarrier(number);
            }
        });
}

// Releases the waits whose barrier is `upTo` or lower: the return of 5 also covers a wait for 4,
// since barriers come back in the order they were sent.
void ClusterClientBinds::completeBarrier(std::uint64_t upTo)
{
    if (upTo == m_barrierSent)
        m_barrierInFlight = false;
    std::vector<BarrierHandler> ready;
    for (auto it = m_barrierWaits.begin(); it != m_barrierWaits.end();)
    {
        if (it->barrier <= upTo)
        {
            ready.push_back(std::move(it->handler));
            it = m_barrierWaits.erase(it);
        }
        else
        {
            ++it;
        }
    }
    // The waits left over came while a barrier was in flight and need the next one, which is sent
    // now.
    if (!m_barrierWaits.empty() && !m_barrierInFlight && m_subscribed)
        sendBarrier();
    // Run last, from a list of their own: a handler may ask for another wait and so change
    // m_barrierWaits, which must not happen during the loop above.
    for (auto& handler: ready)
        handler();
}

void ClusterClientBinds::armWaitTimer()
{
    if (m_barrierWaits.empty())
        return;
    const auto wait = std::chrono::ceil<milliseconds>(m_barrierWaits.front().deadline - steady_clock::now());
    m_waitTimer.start(std::max(wait, milliseconds::zero()), [this]() { onWaitTimer(); });
}

// Ends the waits whose barrier has not returned in time, so a lost message delays a caller by
// kBarrierWait at most beyond the timer's own delay. Waits released by a barrier leave the timer
// running; it then finds nothing due and is set for the new front.
void ClusterClientBinds::onWaitTimer()
{
    const auto now = steady_clock::now();
    std::vector<BarrierHandler> ready;
    // Every wait lasts the same: the oldest come first.
    while (!m_barrierWaits.empty() && m_barrierWaits.front().deadline <= now)
    {
        ready.push_back(std::move(m_barrierWaits.front().handler));
        m_barrierWaits.pop_front();
    }
    // Set again before the handlers run, while the front is still the one just examined.
    armWaitTimer();
    if (!ready.empty())
        VELA_DEBUG(this, "%1 listens went on without their barrier after %2 ms", ready.size(), kBarrierWait.count());
    for (auto& handler: ready)
        handler();
}

// --------------------------------------------------------------------------------------- stopping

void ClusterClientBinds::stopWhileInAioThread()
{
    // The timers and the subscription stop first, because their callbacks would otherwise use the
    // state that is taken down below.
    m_loadRetryTimer.pleaseStopSync();
    m_livenessTimer.pleaseStopSync();
    m_waitTimer.pleaseStopSync();
    m_subscription.stop();
    m_subscribed = false;
    clearRemote();
    // Nothing waits for ever: barrier waits go on with what is known (nothing), publishes fail.
    auto waits = std::move(m_barrierWaits);
    m_barrierWaits.clear();
    // Runs from the moved list, so a handler that touches the waits does not disturb the loop.
    for (auto& wait: waits)
        wait.handler();
    // Answers the open publishes with false. A store reply that comes afterwards finds the handler
    // already taken.
    m_publishWaits.stop();
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        m_boundHandler = nullptr;
        m_movedHandler = nullptr;
    }
    network::aio::BasicPollable::stopWhileInAioThread();
}

} // namespace vela::hpm::cluster
