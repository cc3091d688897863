#pragma once

#include "load_options.h"
#include "load_stats.h"

namespace vela::bench {

/** Requests over UDP from many source sockets with a window of outstanding requests. */
LoadStats runUdpLoad(const LoadOptions& options);

} // namespace vela::bench
