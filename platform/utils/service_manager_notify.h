#pragma once

#include <QtCore/QString>

namespace vela::utils::service_manager {

/**
 * Messages to the service manager that started the process (systemd, Type=notify), through the
 * datagram socket named by NOTIFY_SOCKET. Without that variable every call does nothing and
 * returns false. The texts never carry a line break: a STATUS line is one line.
 */

/** READY=1 with a STATUS line: the service serves. */
bool notifyReady(const QString& status);

/** STOPPING=1 with a STATUS line: the service has begun to stop. */
bool notifyStopping(const QString& status);

/** RELOADING=1: the settings and the log file are being read again; notifyReady() ends it. */
bool notifyReloading(const QString& status);

/** A STATUS line alone. */
bool notifyStatus(const QString& status);

} // namespace vela::utils::service_manager
