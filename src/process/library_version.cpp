/*
 * Compiled into the library, so callers get the loaded library's version.
 */
#include "library_version.h"

namespace vela::hpm {

const char* libraryVersion()
{
    return CONNECTION_MEDIATOR_VERSION;
}

} // namespace vela::hpm
