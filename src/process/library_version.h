#pragma once

#include "src/process/connection_mediator_export.h"

namespace vela::hpm {

/** The version of the library the program runs with ("MAJOR.MINOR.PATCH"). */
CONNECTION_MEDIATOR_API const char* libraryVersion();

} // namespace vela::hpm
