#include "cluster_settings.h"

#include <stdexcept>

#include "platform/utils/duration_parser.h"

namespace vela::hpm::cluster {

namespace {

std::runtime_error malformed(const QString& key, const QString& text, const QString& why)
{
    return std::runtime_error(
        QString("Malformed value \"%1\" of %2: %3").arg(text, key, why).toStdString());
}

std::size_t readCount(const std::function<QString(const QString&)>& value, const QString& key,
    std::size_t fallback)
{
    const QString text = value(key).trimmed();
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const qulonglong count = text.toULongLong(&ok);
    if (!ok || count == 0)
        throw malformed(key, text, "expected a whole number of at least 1");
    return static_cast<std::size_t>(count);
}

} // namespace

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
    const QString& hostName, int stunPort)
{
    ClusterSettings settings;

    const QString urlText = value("cluster/redisUrl").trimmed();
    if (!urlText.isEmpty())
    {
        QString error;
        settings.redisUrl = redis::RedisUrl::parse(urlText, &error);
        if (!settings.redisUrl)
        {
            // The text may hold a password: it is not repeated.
            throw std::runtime_error(
                QString("Malformed value of cluster/redisUrl: %1").arg(error).toStdString());
        }
    }

    settings.instanceId = value("cluster/instanceId").trimmed();
    if (settings.instanceId.isEmpty())
        settings.instanceId = QString("%1:%2").arg(hostName).arg(stunPort);
    if (!isValidInstanceId(settings.instanceId))
    {
        throw malformed("cluster/instanceId", settings.instanceId,
            QString("1 to %1 printable characters without spaces").arg(kMaxInstanceIdLength));
    }

    const QString ttlText = value("cluster/registrationTtl").trimmed();
    if (!ttlText.isEmpty())
    {
        const auto unreadable = std::chrono::milliseconds(-1);
        settings.registrationTtl = utils::parseTimerDuration(ttlText, unreadable);
        if (settings.registrationTtl == unreadable)
            throw malformed("cluster/registrationTtl", ttlText, "not a duration");
        if (settings.registrationTtl < kMinimumRegistrationTtl)
            throw malformed("cluster/registrationTtl", ttlText, "shorter than 1s");
    }

    settings.maxPendingOperations =
        readCount(value, "cluster/maxPendingOperations", kDefaultMaxPendingOperations);
    settings.maxMessageBytes = readCount(value, "cluster/maxMessageBytes", kDefaultMaxMessageBytes);
    return settings;
}

} // namespace vela::hpm::cluster
