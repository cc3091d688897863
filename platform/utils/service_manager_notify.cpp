#include "service_manager_notify.h"

#include <systemd/sd-daemon.h>

namespace vela::utils::service_manager {

namespace {

// The service manager keeps a STATUS text of a few kilobytes; a longer one is cut.
constexpr int kMaxStatusLength = 1024;

bool notify(const char* state, const QString& status)
{
    QString line = status;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (line.size() > kMaxStatusLength)
        line.truncate(kMaxStatusLength);

    QByteArray message;
    if (state)
        message.append(state).append('\n');
    message.append("STATUS=").append(line.toUtf8());
    // > 0 sent, 0 no NOTIFY_SOCKET, < 0 a failure (-errno).
    return sd_notify(0, message.constData()) > 0;
}

} // namespace

bool notifyReady(const QString& status)
{
    return notify("READY=1", status);
}

bool notifyStopping(const QString& status)
{
    return notify("STOPPING=1", status);
}

bool notifyReloading(const QString& status)
{
    return notify("RELOADING=1", status);
}

bool notifyStatus(const QString& status)
{
    return notify(nullptr, status);
}

} // namespace vela::utils::service_manager
