#pragma once

#include <QtCore/QString>

namespace vela::utils {

/** What was built: fixed when the build is configured. */
class BuildInfo
{
public:
    /** The product version, "MAJOR.MINOR.PATCH". */
    static QString version();

    /** The git commit the build was configured from, or "unknown" outside a git checkout. */
    static QString commit();

    /** The build type ("Debug", "Release", "RelWithDebInfo", ...). */
    static QString buildType();
};

} // namespace vela::utils
