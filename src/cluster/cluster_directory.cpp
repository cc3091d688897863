/*
 * Keeps the server registrations of several instances in Redis hashes and answers look-ups from
 * them, with Lua scripts deciding atomically which registration wins and which still counts.
 * Publishing, unpublishing, look-ups and raw commands pass through runOperation() to one I/O
 * thread, which owns m_local and the connection, and then through send(). start() leads to
 * connect(), onConnected() and heartbeat(), whose answer decides whether republishAll() runs
 * before the store counts as reachable. A loss goes through onLost() to the reconnect timer, which
 * calls connect() again. m_connectionNumber lets handlers recognise that their connection has been
 * given up.
 */
#include "cluster_directory.h"

#include <algorithm>
#include <limits>

#include <QtCore/QList>
#include <QtCore/QUuid>

#include "platform/utils/log/log.h"

namespace vela::hpm::cluster {

using namespace std::chrono;
using redis::RedisConnection;
using redis::RedisReply;
using Status = RedisConnection::Status;

namespace {

// Used in two places that must agree: heartbeatKey() builds the key that heartbeat() writes, and
// the publish and look-up scripts receive the prefix as an argument and append the owner's
// instance id themselves.
const QByteArray kHeartbeatPrefix = "vela:cluster:instance:";

// KEYS[1] heartbeat key; ARGV[1] this run's value. Deletes the key only while it names this run.
const QByteArray kLeaveScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
// One hash per system, with the server id as field and "since owner run details" as value, for
// example "1700000000250000 node-a <run> {...}". The scripts split the value at spaces, so an
// instance id must contain no whitespace.
const QByteArray kSystemPrefix = "vela:cluster:system:";

/**
 * KEYS[1] the system hash; ARGV: server id, details JSON, since ("0": take the store's clock now),
 * this instance, heartbeat key prefix, this run's incarnation. Writes unless the stored
 * registration belongs to another live run (its instance's heartbeat key holds its incarnation)
 * and is newer. Returns {written (1/0), since}.
 */
const QByteArray kPublishScript = R"lua(
local since = tonumber(ARGV[3])
if since == 0 then
  local now = redis.call('TIME')
  since = tonumber(now[1]) * 1000000 + tonumber(now[2])
end
local current = redis.call('HGET', KEYS[1], ARGV[1])
if current then
  local s, owner, run = string.match(current, '^(%d+) (%S+) (%S+) ')
  if s and not (owner == ARGV[4] and run == ARGV[6]) and tonumber(s) > since
    and redis.call('GET', ARGV[5] .. owner) == run then
    return {0, string.format('%.0f', since)}
  end
end
local text = string.format('%.0f', since)
redis.call('HSET', KEYS[1], ARGV[1], text .. ' ' .. ARGV[4] .. ' ' .. ARGV[6] .. ' ' .. ARGV[2])
return {1, text}
)lua";

/** KEYS[1] the system hash; ARGV: server id, this instance. Deletes only a value of this instance
 * (of this run or an earlier one). */
const QByteArray kUnpublishScript = R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if current then
  local s, owner = string.match(current, '^(%d+) (%S+) ')
  if owner == ARGV[2] then
    redis.call('HDEL', KEYS[1], ARGV[1])
    return 1
  end
end
return 0
)lua";

/**
 * KEYS[1] the system hash; ARGV: heartbeat key prefix, server id (empty: every server). Returns
 * the live registrations as {field, value, ...} and deletes the others: those whose instance has
 * no heartbeat, or whose heartbeat is of another run (the instance restarted since).
 */
const QByteArray kLookUpScript = R"lua(
local entries
if ARGV[2] ~= '' then
  local value = redis.call('HGET', KEYS[1], ARGV[2])
  if not value then return {} end
  entries = {ARGV[2], value}
else
  entries = redis.call('HGETALL', KEYS[1])
end
local alive = {}
local out = {}
for i = 1, #entries, 2 do
  local field, value = entries[i], entries[i + 1]
  local s, owner, run = string.match(value, '^(%d+) (%S+) (%S+) ')
  local live = false
  if run then
    if alive[owner] == nil then
      alive[owner] = redis.call('GET', ARGV[1] .. owner) or ''
    end
    live = alive[owner] == run
  end
  if live then
    out[#out + 1] = field
    out[#out + 1] = value
  else
    redis.call('HDEL', KEYS[1], field)
  end
end
return out
)lua";

const QString kDegraded = QStringLiteral("degraded: cluster store unreachable");

} // namespace

QString toString(LookUpResult result)
{
    switch (result)
    {
        case LookUpResult::found: return "found";
        case LookUpResult::notFound: return "not found";
        case LookUpResult::storeUnreachable: return "cluster store unreachable";
        case LookUpResult::tooManyPending: return "too many pending operations";
    }
    return "unknown";
}

QByteArray ClusterDirectory::heartbeatPrefix()
{
    return kHeartbeatPrefix;
}

QByteArray ClusterDirectory::heartbeatKey(const QString& instanceId)
{
    return kHeartbeatPrefix + instanceId.toUtf8();
}

QByteArray ClusterDirectory::systemKey(const QByteArray& systemId)
{
    return kSystemPrefix + systemId;
}

// The incarnation is a fresh UUID, so a restarted process with the same instance id does not vouch
// for the registrations of its earlier run. Without braces it is also one space-free word, as the
// scripts' patterns require.
ClusterDirectory::ClusterDirectory(ClusterSettings settings, ClusterMetrics* metrics):
    m_settings(std::move(settings)),
    m_metrics(metrics),
    m_incarnation(QUuid::createUuid().toByteArray(QUuid::WithoutBraces)),
    m_reconnectTimer(getAioThread()),
    m_heartbeatTimer(getAioThread())
{
}

// The stop has to happen here, while this class's part of the object still exists: from a base
// destructor, the virtual stopWhileInAioThread() would no longer reach the override below.
ClusterDirectory::~ClusterDirectory()
{
    pleaseStopSync();
}

// Callers give both closures one shared handler, because only one of the two will run and neither
// can own a move-only handler alone. On the directory's own thread the operation runs before this
// call returns; from elsewhere it is posted.
void ClusterDirectory::runOperation(
    utils::MoveOnlyFunc<void()> operation, utils::MoveOnlyFunc<void()> stopped)
{
    if (isInSelfAioThread() && !isStopped())
        return operation();
    postOrOnStopped(std::move(operation), std::move(stopped));
}

void ClusterDirectory::start()
{
    dispatch(
        [this]()
        {
            // Makes a second start() a no-op; otherwise connect() would replace m_connection while
            // it is in use.
            if (m_started)
                return;
            m_started = true;
            VELA_INFO(this, "Cluster instance %1 uses the store at %2 (registration TTL %3 ms)",
                m_settings.instanceId, m_settings.redisUrl->toLoggableString(),
                m_settings.registrationTtl.count());
            connect();
        });
}

ClusterStatus ClusterDirectory::status() const
{
    // Reads nothing but the atomic flag, which is what allows a call from any thread.
    if (m_reachable.load())
        return ClusterStatus{true, QString()};
    return ClusterStatus{false, kDegraded};
}

void ClusterDirectory::setStatusHandler(StatusHandler handler)
{
    m_statusHandler = std::move(handler);
}

void ClusterDirectory::setReachable(bool reachable)
{
    // Only a change gets past this line. As the flag starts as false, a first connection attempt
    // that fails does not call the status handler; the first call reports that the store is
    // reachable.
    if (m_reachable.exchange(reachable) == reachable)
        return;
    if (reachable)
        VELA_INFO(this, "Cluster store %1 reachable", m_settings.redisUrl->toLoggableString());
    if (m_statusHandler)
        m_statusHandler(status());
}

void ClusterDirectory::stopHeartbeat()
{
    executeInAioThreadSync(
        [this]()
        {
            // Cancelling the timer is not enough: onConnected() calls heartbeat() after every
            // reconnection, and this flag makes it return before it writes the key or arms the
            // timer again.
            m_heartbeatStopped = true;
            m_heartbeatTimer.cancelSync();
        });
}

void ClusterDirectory::leave(PublishHandler handler)
{
    auto shared = std::make_shared<PublishHandler>(std::move(handler));
    runOperation(
        [this, shared]()
        {
            // Heart-beating ends before the key is deleted, since a later beat would create the
            // key again. The script compares the key with m_incarnation, so a key that meanwhile
            // names another run is left alone and the handler gets false, as it does when there is
            // no connection.
            m_heartbeatStopped = true;
            m_heartbeatTimer.cancelSync();
            send({"EVAL", kLeaveScript, "1", heartbeatKey(m_settings.instanceId), m_incarnation},
                [shared](Status status, RedisReply reply)
                {
                    (*shared)(status == Status::ok && !reply.isError() && reply.integer == 1);
                });
        },
        [shared]() { (*shared)(false); });
}

// ------------------------------------------------------------------------------------ connection

void ClusterDirectory::connect()
{
    RedisConnection::Options options;
    // The shorter of the two limits applies: a TTL of 3000 ms gives 3000 ms, a TTL of 30000 ms
    // gives 5000 ms.
    options.connectTimeout = std::min<milliseconds>(m_settings.registrationTtl, milliseconds(5000));
    // The cap of cluster/maxPendingOperations applies to look-ups and to execute(). The writes of
    // this instance's own registrations are bounded by their number and are not refused, so that
    // republishing after a reconnection never loses one.
    options.maxPendingCommands = std::numeric_limits<std::size_t>::max();
    m_connection = std::make_unique<RedisConnection>(*m_settings.redisUrl, options, getAioThread());
    // Both handlers below capture this number. Once dropConnection() or stopWhileInAioThread() has
    // raised the counter, a late event of this connection no longer matches and cannot start a
    // second reconnection.
    const std::uint64_t number = ++m_connectionNumber;
    m_connection->setDisconnectHandler(
        [this, number](QString reason)
        {
            if (number == m_connectionNumber)
                onLost(reason);
        });
    m_connection->connect(
        [this, number](Status status, QString error)
        {
            // An interrupted attempt was ended by stopping the connection, not by the store, so it
            // must not count as a loss and schedule another attempt.
            if (number != m_connectionNumber || status == Status::interrupted)
                return;
            if (status != Status::ok)
                return onLost(error);
            onConnected(number);
        });
}

void ClusterDirectory::onConnected(std::uint64_t connectionNumber)
{
    (void) connectionNumber;
    // Set before anything is sent, because erase(), heartbeat() and send() all test connected().
    m_connected = true;
    // A heartbeat left unanswered on the previous connection must not count here: heartbeat()
    // would take it for a missed answer and drop the new connection at once.
    m_heartbeatOutstanding = false;
    m_backOff = kMinimumBackOff;
    m_metrics->add(ClusterCounter::storeConnections);
    VELA_INFO(this, "Cluster store %1 connected", m_settings.redisUrl->toLoggableString());

    // Deletions first: the writes that follow are pipelined behind them.
    std::deque<Key> deletions;
    // Swapped out before the loop because erase() can append to m_unsentDeletions, which would
    // disturb an iteration over the member itself.
    deletions.swap(m_unsentDeletions);
    for (const Key& key: deletions)
    {
        // A server published again since its deletion was queued is present in m_local; sending
        // the old deletion would remove a registration that is wanted again.
        if (m_local.count(key) == 0)
            erase(key, nullptr);
    }
    heartbeat(); // writes every local registration again when the heartbeat key was gone
}

// Reached from a failed attempt, from the disconnect handler and from dropConnection(). The
// exchange tells a lost connection from one that never came up, which selects the log line. The
// delay logged is the one about to be used, because scheduleReconnect() doubles m_backOff only
// afterwards.
void ClusterDirectory::onLost(const QString& reason)
{
    const bool wasConnected = m_connected.exchange(false);
    setReachable(false);
    if (wasConnected)
    {
        VELA_WARNING(this, "Cluster store %1 lost: %2; %3",
            m_settings.redisUrl->toLoggableString(), reason, kDegraded);
    }
    else
    {
        VELA_WARNING(this, "Cluster store %1 unreachable: %2; next attempt in %3 ms",
            m_settings.redisUrl->toLoggableString(), reason, m_backOff.count());
    }
    m_heartbeatTimer.cancelSync();
    // The connection is not destroyed inside its own handler's caller chain here: the reconnect
    // timer replaces it.
    scheduleReconnect();
}

void ClusterDirectory::scheduleReconnect()
{
    // The current value is used first and doubled for the next time, so repeated failures wait
    // 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where 6400 is cut to the maximum.
    // onConnected() sets it back to 100.
    const milliseconds delay = m_backOff;
    m_backOff = std::min(m_backOff * 2, kMaximumBackOff);
    m_reconnectTimer.start(delay,
        [this]()
        {
            // After an ordinary loss the old connection still exists and is stopped here, outside
            // its own handlers; after dropConnection() the pointer is already null.
            if (m_connection)
            {
                m_connection->pleaseStopSync();
                m_connection.reset();
            }
            connect();
        });
}

void ClusterDirectory::dropConnection(const QString& reason)
{
    // Raising the number first also keeps the old connection's disconnect handler from calling
    // onLost() a second time, which would double the back-off again and restart the timer.
    ++m_connectionNumber; // nothing of the old connection is acted upon any more
    onLost(reason); // first: what completes below sees the store as unreachable
    if (m_connection)
    {
        m_connection->pleaseStopSync(); // pending operations complete (interrupted)
        m_connection.reset();
    }
}

void ClusterDirectory::heartbeat()
{
    if (m_heartbeatStopped || !connected())
        return;
    // The timer is armed when a beat is sent, not when it is answered, so a beat still outstanding
    // here has had a whole period. With a TTL of 30000 ms and a period of a third of it, a beat
    // sent at 0 and unanswered at 10000 gives up the connection. The timer is not armed again on
    // this path; onConnected() restarts the beat.
    if (m_heartbeatOutstanding)
    {
        return dropConnection(QString("no answer to the heartbeat within %1 ms")
            .arg(m_settings.heartbeatPeriod().count()));
    }
    m_heartbeatOutstanding = true;
    const std::uint64_t number = m_connectionNumber;
    // SET with GET renews the value and its TTL and returns the previous value in one step. That
    // previous value shows whether the key had lapsed (nil), was still this run's, or belonged to
    // another run, with no gap between reading and writing.
    send({"SET", heartbeatKey(m_settings.instanceId), m_incarnation,
            "PX", QByteArray::number(static_cast<qint64>(m_settings.registrationTtl.count())), "GET"},
        [this, number](Status status, RedisReply reply)
        {
            if (status != Status::ok || number != m_connectionNumber)
                return; // a loss is handled by the disconnect handler
            m_heartbeatOutstanding = false;
            // May run long after the heartbeat's answer, once the last republishing write has
            // completed. Those writes also complete when the connection is lost, so the number and
            // connected() are checked again before the store is declared reachable.
            auto reachable = [this, number]()
            {
                if (number == m_connectionNumber && connected())
                    setReachable(true);
            };
            if (reply.isError())
            {
                VELA_WARNING(this, "Cluster heartbeat refused: %1", QString::fromUtf8(reply.text));
            }
            else if (reply.type == RedisReply::Type::nil)
            {
                // First heartbeat of this connection, or the key had expired (a restarted or
                // stalled store): others may have dropped this instance's registrations.
                return republishAll(std::move(reachable));
            }
            else if (reply.text != m_incarnation)
            {
                // Also taken when this instance restarts before the key of its earlier run has
                // expired. The SET has already put this run's value in the key, so registrations
                // carrying this incarnation count as live from now on.
                VELA_WARNING(this, "Another process heart-beats as cluster instance %1",
                    m_settings.instanceId);
                return republishAll(std::move(reachable));
            }
            reachable();
        });
    m_heartbeatTimer.start(m_settings.heartbeatPeriod(), [this]() { heartbeat(); });
}

void ClusterDirectory::addRewriteHandler(utils::MoveOnlyFunc<void()> handler)
{
    m_rewriteHandlers.push_back(std::move(handler));
}

void ClusterDirectory::republishAll(utils::MoveOnlyFunc<void()> done)
{
    // Runs before the check for an empty m_local, so the rewrite handlers are called even when
    // this instance has no registrations of its own.
    for (auto& handler: m_rewriteHandlers)
        handler();
    if (m_local.empty())
        return done();
    VELA_INFO(this, "Publishing %1 local registrations again", m_local.size());
    struct Countdown
    {
        std::size_t left;
        utils::MoveOnlyFunc<void()> done;
    };
    // The count is fixed before the first write: with three registrations it goes 3, 2, 1, 0, and
    // the last answer calls `done`. Refused and failed writes count as well, so this relies on
    // write() calling its handler exactly once on every path.
    auto countdown = std::make_shared<Countdown>(Countdown{m_local.size(), std::move(done)});
    for (auto& [key, local]: m_local)
    {
        write(key,
            [countdown](bool /*written*/)
            {
                if (--countdown->left == 0)
                    countdown->done();
            });
        m_metrics->add(ClusterCounter::republishedRegistrations);
    }
}

void ClusterDirectory::send(std::vector<QByteArray> args, ReplyHandler handler)
{
    // The failure is posted instead of called directly, so a caller's handler does not run while
    // the caller is still inside send().
    if (!connected())
        return getAioThread()->post(
            [handler = std::move(handler)]() mutable { handler(Status::notConnected, RedisReply()); });
    // Counts every command sent, including heartbeats and this instance's own writes. Those are
    // not refused themselves, but they use up room under the cap that execute() and lookUp() test.
    ++m_pending;
    const auto sent = steady_clock::now();
    m_connection->execute(std::move(args),
        [this, sent, handler = std::move(handler)](Status status, RedisReply reply) mutable
        {
            // Lowered before the handler runs, so that a follow-up operation started from the
            // handler finds this place free.
            --m_pending;
            if (status == Status::ok)
                m_metrics->recordRoundTrip(duration_cast<microseconds>(steady_clock::now() - sent));
            handler(status, std::move(reply));
        });
}

void ClusterDirectory::execute(std::vector<QByteArray> args, ReplyHandler handler)
{
    auto shared = std::make_shared<ReplyHandler>(std::move(handler));
    runOperation(
        [this, args = std::move(args), shared]() mutable
        {
            ReplyHandler handler = std::move(*shared);
            // With a cap of 100, a command is accepted while 99 are waiting and refused while 100
            // are.
            if (m_pending >= m_settings.maxPendingOperations)
            {
                m_metrics->add(ClusterCounter::refusedOperations);
                return getAioThread()->post([handler = std::move(handler)]() mutable
                    { handler(Status::tooManyPending, RedisReply()); });
            }
            send(std::move(args), std::move(handler));
        },
        [shared]() { (*shared)(Status::interrupted, RedisReply()); });
}

// ------------------------------------------------------------------------------- registrations

void ClusterDirectory::publish(ClusterRegistration registration, PublishHandler handler)
{
    auto shared = std::make_shared<PublishHandler>(std::move(handler));
    runOperation(
        [this, registration = std::move(registration), shared]() mutable
        {
            PublishHandler handler = std::move(*shared);
            auto answer = [this](PublishHandler handler, bool written)
            {
                if (handler)
                    getAioThread()->post([handler = std::move(handler), written]() mutable { handler(written); });
            };
            // Checked before m_local is touched: a refused registration leaves an earlier one of
            // the same server in place. The log line shows the host name as hex of at most 64
            // bytes, so unusual bytes in it cannot garble the log.
            const QString problem = registration.problem();
            if (!problem.isEmpty())
            {
                VELA_WARNING(this, "Registration of %1 not published: %2",
                    QString::fromUtf8(registration.hostName().left(64).toHex()), problem);
                return answer(std::move(handler), false);
            }
            // Whatever instance the caller filled in is overwritten, because the scripts judge
            // liveness by the owner. The key has to be built before the registration is moved into
            // the map.
            registration.instanceId = m_settings.instanceId;
            const Key key{registration.systemId, registration.serverId};
            Local& local = m_local[key];
            local.registration = std::move(registration);
            local.since.clear(); // a new registration: the store's clock now
            // The counter is shared by all servers and never reused, so an entry that was
            // unpublished and published again also differs from the one an older write was sent
            // for.
            local.generation = ++m_generation;
            if (!connected())
                return answer(std::move(handler), false); // written after the connection
            write(key, std::move(handler));
        },
        [shared]()
        {
            if (*shared)
                (*shared)(false);
        });
}

void ClusterDirectory::write(const Key& key, PublishHandler handler)
{
    auto answer = [](PublishHandler& handler, bool written)
    {
        if (handler)
            handler(written);
    };
    const auto it = m_local.find(key);
    if (it == m_local.end())
        return answer(handler, false);
    const Local& local = it->second;
    const std::uint64_t generation = local.generation;
    // A known `since` is sent again, so writing anew does not make a registration look newer. If
    // this one dates from 100 and another live run stored 200, the script refuses it, as 200 >
    // 100; if that run's heartbeat is gone, it is overwritten. "0" asks for the store's time in
    // microseconds, so the clocks of the instances are not compared with each other.
    send({"EVAL", kPublishScript, "1", systemKey(key.first), key.second,
            local.registration.encodeDetails(), local.since.isEmpty() ? QByteArray("0") : local.since,
            m_settings.instanceId.toUtf8(), kHeartbeatPrefix, m_incarnation},
        [this, key, generation, answer, handler = std::move(handler)](Status status, RedisReply reply) mutable
        {
            if (status != Status::ok)
                return answer(handler, false); // written again after the reconnection
            if (reply.isError() || reply.type != RedisReply::Type::array || reply.elements.size() != 2)
            {
                VELA_WARNING(this, "Cluster store refused a registration: %1",
                    QString::fromUtf8(reply.text));
                return answer(handler, false);
            }
            const bool written = reply.elements[0].integer == 1;
            const auto it = m_local.find(key);
            // If generation 4 is in flight when the server is published again as generation 5, the
            // answer to 4 must not set the time of 5; the new registration would otherwise be
            // rewritten later with the older time and could lose to another instance. The entry
            // may also have been unpublished meanwhile.
            if (it != m_local.end() && it->second.generation == generation)
                it->second.since = reply.elements[1].text;
            // The local entry stays in m_local, so a later republishAll() offers it again and the
            // script decides afresh.
            if (!written)
            {
                VELA_INFO(this, "Server %1 has a newer registration on another instance; "
                    "the local one is not published", QString::fromUtf8(key.second + '.' + key.first));
            }
            answer(handler, written);
        });
}

void ClusterDirectory::unpublish(QByteArray systemId, QByteArray serverId, UnpublishHandler handler)
{
    auto shared = std::make_shared<UnpublishHandler>(std::move(handler));
    runOperation(
        [this, key = Key{std::move(systemId), std::move(serverId)}, shared]() mutable
        {
            // Forgotten locally first, so that republishAll() does not write it again and
            // onConnected() finds it absent if the deletion has to be queued.
            m_local.erase(key);
            erase(key, std::move(*shared));
        },
        [shared]()
        {
            if (*shared)
                (*shared)(false);
        });
}

void ClusterDirectory::erase(const Key& key, UnpublishHandler handler)
{
    auto answer = [](UnpublishHandler& handler, bool deleted)
    {
        if (handler)
            handler(deleted);
    };
    auto remember = [this, key]()
    {
        if (m_unsentDeletions.size() >= m_settings.maxPendingOperations)
        {
            m_unsentDeletions.pop_front();
            m_metrics->add(ClusterCounter::refusedOperations);
        }
        m_unsentDeletions.push_back(key);
    };
    if (!connected())
    {
        remember();
        if (handler)
            getAioThread()->post([handler = std::move(handler)]() mutable { handler(false); });
        return;
    }
    send({"EVAL", kUnpublishScript, "1", systemKey(key.first), key.second, m_settings.instanceId.toUtf8()},
        [this, remember, answer, handler = std::move(handler)](Status status, RedisReply reply) mutable
        {
            // Whether the store ran the deletion is unknown here. Repeating it does no harm, since
            // the script removes only a value that names this instance. An error reply, by
            // contrast, is logged and not queued.
            if (status != Status::ok)
            {
                remember();
                return answer(handler, false);
            }
            if (reply.isError())
                VELA_WARNING(this, "Cluster store refused a deletion: %1", QString::fromUtf8(reply.text));
            answer(handler, !reply.isError() && reply.integer == 1);
        });
}

// ------------------------------------------------------------------------------------ look-ups

void ClusterDirectory::lookUp(QByteArray systemId, QByteArray serverId,
    utils::MoveOnlyFunc<void(LookUpResult, std::vector<ClusterRegistration>)> handler)
{
    using Handler = utils::MoveOnlyFunc<void(LookUpResult, std::vector<ClusterRegistration>)>;
    auto shared = std::make_shared<Handler>(std::move(handler));
    runOperation(
        [this, systemId = std::move(systemId), serverId = std::move(serverId), shared]() mutable
        {
            Handler handler = std::move(*shared);
            auto answer = [this](auto handler, LookUpResult result)
            {
                getAioThread()->post([handler = std::move(handler), result]() mutable { handler(result, {}); });
            };
            // Decided without asking the store, so an unusable id is "not found" even while Redis
            // is unreachable. An empty server id is valid here and means every server of the
            // system.
            if (systemId.isEmpty() || systemId.size() > ClusterRegistration::kMaxIdLength
                || serverId.size() > ClusterRegistration::kMaxIdLength)
            {
                return answer(std::move(handler), LookUpResult::notFound);
            }
            if (!connected())
            {
                m_metrics->add(ClusterCounter::lookUpsWhileUnreachable);
                return answer(std::move(handler), LookUpResult::storeUnreachable);
            }
            if (m_pending >= m_settings.maxPendingOperations)
            {
                m_metrics->add(ClusterCounter::refusedOperations);
                return answer(std::move(handler), LookUpResult::tooManyPending);
            }
            // The script drops dead registrations while it reads, so a look-up also cleans the
            // hash and the reply holds only live ones, as alternating field and value.
            send({"EVAL", kLookUpScript, "1", systemKey(systemId), kHeartbeatPrefix, serverId},
                [this, systemId, handler = std::move(handler)](Status status, RedisReply reply) mutable
                {
                    if (status != Status::ok)
                    {
                        m_metrics->add(ClusterCounter::lookUpsWhileUnreachable);
                        return handler(LookUpResult::storeUnreachable, {});
                    }
                    // An unusable reply says nothing about whether the server is registered, so it
                    // is reported as storeUnreachable and not as notFound.
                    if (reply.isError() || reply.type != RedisReply::Type::array
                        || reply.elements.size() % 2 != 0)
                    {
                        VELA_WARNING(this, "Cluster look-up failed: %1", QString::fromUtf8(reply.text));
                        m_metrics->add(ClusterCounter::lookUpsWhileUnreachable);
                        return handler(LookUpResult::storeUnreachable, {});
                    }
                    std::vector<ClusterRegistration> found;
                    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2)
                    {
                        auto registration = ClusterRegistration::decode(
                            systemId, reply.elements[i].text, reply.elements[i + 1].text);
                        if (registration)
                            found.push_back(std::move(*registration));
                        else
                            VELA_WARNING(this, "Malformed registration in the cluster store ignored");
                    }
                    // HGETALL returns fields in no defined order; lookUpDomain() promises
                    // ascending ids, and lookUpHostName() takes the first entry as the smallest.
                    std::sort(found.begin(), found.end(),
                        [](const auto& a, const auto& b) { return a.serverId < b.serverId; });
                    // Computed in a statement of its own because `found` is moved from in the call
                    // below.
                    const LookUpResult result = found.empty() ? LookUpResult::notFound : LookUpResult::found;
                    handler(result, std::move(found));
                });
        },
        [shared]() { (*shared)(LookUpResult::storeUnreachable, {}); });
}

void ClusterDirectory::lookUpServer(QByteArray systemId, QByteArray serverId, ServerHandler handler)
{
    // This check is essential: lookUp() reads an empty server id as "every server" and would
    // return some other server of the system.
    if (serverId.isEmpty())
    {
        return getAioThread()->post([handler = std::move(handler)]() mutable
            { handler(LookUpResult::notFound, std::nullopt); });
    }
    lookUp(std::move(systemId), std::move(serverId),
        [handler = std::move(handler)](LookUpResult result, std::vector<ClusterRegistration> found) mutable
        {
            if (found.empty())
                return handler(result, std::nullopt);
            handler(result, std::move(found.front()));
        });
}

void ClusterDirectory::lookUpHostName(const QByteArray& hostName, ServerHandler handler)
{
    // QByteArray::split keeps empty parts: "a..b" and ".a" are not host names.
    const QList<QByteArray> parts = hostName.split('.');
    // "s1.sysA" splits into "s1" and "sysA", so the system id is the second part. ".a" reaches
    // lookUpServer() with an empty server id and "a." reaches lookUp() with an empty system id;
    // both end as not found, as does "a.b.c" with its three parts.
    if (parts.size() == 2)
        return lookUpServer(parts[1], parts[0], std::move(handler));
    if (parts.size() != 1)
    {
        return getAioThread()->post([handler = std::move(handler)]() mutable
            { handler(LookUpResult::notFound, std::nullopt); });
    }
    lookUp(parts[0], QByteArray(),
        [handler = std::move(handler)](LookUpResult result, std::vector<ClusterRegistration> found) mutable
        {
            if (found.empty())
                return handler(result, std::nullopt);
            handler(result, std::move(found.front())); // the smallest server id
        });
}

void ClusterDirectory::lookUpDomain(QByteArray systemId, DomainHandler handler)
{
    lookUp(std::move(systemId), QByteArray(), std::move(handler));
}

// ------------------------------------------------------------------------------------ stopping

void ClusterDirectory::stopWhileInAioThread()
{
    // Timers stop first so that neither a reconnection nor a heartbeat can start during the
    // teardown. The number is raised before the connection stops, so that its disconnect handler
    // does not reach onLost() and arm the reconnect timer again.
    m_reconnectTimer.pleaseStopSync();
    m_heartbeatTimer.pleaseStopSync();
    ++m_connectionNumber; // nothing of the old connection is acted upon any more
    if (m_connection)
    {
        m_connection->pleaseStopSync();
        m_connection.reset();
    }
    m_connected = false;
    // Assigned directly instead of through setReachable(), so stopping is not reported to the
    // status handler as a loss of the store.
    m_reachable = false;
    m_statusHandler = nullptr;
    m_rewriteHandlers.clear();
    network::aio::BasicPollable::stopWhileInAioThread();
}

} // namespace vela::hpm::cluster
