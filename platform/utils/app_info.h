#pragma once

#include <QtCore/QString>

namespace vela::utils {

/** The maker's identity as used in settings and paths. */
class AppInfo
{
public:
    /** "Orvane": the organisation name under which settings are kept. */
    static QString organizationNameForSettings();

    /** "orvane": the organisation name of the older Linux paths (/opt/orvane/...). */
    static QString linuxOrganizationName();
};

} // namespace vela::utils
