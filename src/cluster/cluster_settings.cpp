/*
 * Builds the cluster settings from text values. Each key is handled on its own: an unset one keeps
 * its default, a malformed one is reported through the callback and also falls back, so read()
 * returns settings in either case. withBoundStunPort() later corrects a default instance id once
 * the real port is known.
 */
#include "cluster_settings.h"

#include "platform/utils/duration_parser.h"

namespace vela::hpm::cluster {

namespace {

// Zero is refused like unreadable text, so it cannot be used to mean "no limit".
std::size_t readCount(const std::function<QString(const QString&)>& value, const QString& key,
    std::size_t fallback, const ClusterSettings::Refuse& refuse)
{
    const QString text = value(key).trimmed();
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const qulonglong count = text.toULongLong(&ok);
    if (!ok || count == 0)
    {
        refuse(key, text, "a whole number of at least 1 is needed");
        return fallback;
    }
    return static_cast<std::size_t>(count);
}

} // namespace

// Spaces must stay out because they separate the words of a stored registration. As only ASCII
// passes, the length is the same in characters and in UTF-8 bytes.
bool isValidInstanceId(const QString& id)
{
    if (id.isEmpty() || id.size() > ClusterSettings::kMaxInstanceIdLength)
        return false;
    for (const QChar c: id)
    {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}

ClusterSettings ClusterSettings::read(const std::function<QString(const QString& key)>& value,
    const QString& hostName, int stunPort, const Refuse& refuse)
{
    ClusterSettings settings;

    const QString urlText = value("cluster/redisUrl").trimmed();
    if (!urlText.isEmpty())
    {
        QString error;
        // A URL that does not parse leaves no value, so enabled() is false and the instance runs
        // alone.
        settings.redisUrl = redis::RedisUrl::parse(urlText, &error);
        if (!settings.redisUrl)
            refuse("cluster/redisUrl", "***", error); // the text may hold a password
    }

    const QString defaultId = QString("%1:%2").arg(hostName).arg(stunPort);
    const QString idText = value("cluster/instanceId").trimmed();
    settings.hostName = hostName;
    settings.instanceId = idText.isEmpty() ? defaultId : idText;
    settings.instanceIdIsDefault = idText.isEmpty();
    if (!isValidInstanceId(settings.instanceId))
    {
        // A refused id counts as not set, so withBoundStunPort() may still replace the default
        // that takes its place.
        settings.instanceIdIsDefault = true;
        refuse("cluster/instanceId", settings.instanceId.left(kMaxInstanceIdLength),
            QString("1 to %1 printable characters without spaces are needed").arg(kMaxInstanceIdLength));
        settings.instanceId = defaultId;
    }

    const QString ttlText = value("cluster/registrationTtl").trimmed();
    if (!ttlText.isEmpty())
    {
        // A negative duration serves as the fallback to tell unreadable text from a readable but
        // too short one.
        const auto unreadable = std::chrono::milliseconds(-1);
        const std::chrono::milliseconds ttl = utils::parseTimerDuration(ttlText, unreadable);
        if (ttl == unreadable)
            refuse("cluster/registrationTtl", ttlText, "not a duration");
        else if (ttl < kMinimumRegistrationTtl)
            refuse("cluster/registrationTtl", ttlText, "at least 1s is needed");
        else
            settings.registrationTtl = ttl;
    }

    settings.maxPendingOperations = readCount(
        value, "cluster/maxPendingOperations", kDefaultMaxPendingOperations, refuse);
    settings.maxMessageBytes = readCount(value, "cluster/maxMessageBytes", kDefaultMaxMessageBytes, refuse);
    settings.maxForwardedSessions = readCount(
        value, "cluster/maxForwardedSessions", kDefaultMaxForwardedSessions, refuse);
    settings.maxRemoteClientBinds = readCount(
        value, "cluster/maxRemoteClientBinds", kDefaultMaxRemoteClientBinds, refuse);
    return settings;
}

// With host "h" and configured port 0 the id is "h:0" at first and "h:3478" after binding to 3478.
// An explicitly configured id stays as it is, and so does the earlier default if the new one would
// be invalid.
ClusterSettings ClusterSettings::withBoundStunPort(int boundPort) const
{
    ClusterSettings settings = *this;
    if (instanceIdIsDefault)
    {
        const QString id = QString("%1:%2").arg(hostName).arg(boundPort);
        if (isValidInstanceId(id))
            settings.instanceId = id;
    }
    return settings;
}

} // namespace vela::hpm::cluster
