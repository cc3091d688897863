/*
 * Hands out the build's version, commit and type from macros fixed at compile time.
 */
#include "build_info.h"

#include "build_info_values.h"

namespace vela::hpm {

const char* BuildInfo::version()
{
    return VELA_BUILD_VERSION;
}

const char* BuildInfo::commit()
{
    return VELA_BUILD_COMMIT;
}

const char* BuildInfo::buildType()
{
    return VELA_BUILD_TYPE;
}

} // namespace vela::hpm
