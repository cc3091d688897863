/*
 * Supplies two names from separate literals with equal text; changing one leaves the other as it
 * is.
 */
#include "libconnection_mediator_app_info.h"

namespace vela::hpm {

QString KwLibConnectionMediatorAppInfo::applicationName()
{
    return QStringLiteral("Orvane Mediator Lib");
}

QString KwLibConnectionMediatorAppInfo::applicationDisplayName()
{
    return QStringLiteral("Orvane Mediator Lib");
}

} // namespace vela::hpm
