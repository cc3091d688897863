/*
 * Returns fixed organisation names, capitalised for settings and lower-case for Linux paths.
 */
#include "app_info.h"

namespace vela::utils {

QString AppInfo::organizationNameForSettings()
{
    return QStringLiteral("Orvane");
}

QString AppInfo::linuxOrganizationName()
{
    return QStringLiteral("orvane");
}

} // namespace vela::utils
