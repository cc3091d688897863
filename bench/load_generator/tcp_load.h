#pragma once

#include "load_options.h"
#include "load_stats.h"

namespace vela::bench {

/** Requests pipelined over N TCP connections with a window of outstanding requests. */
LoadStats runTcpLoad(const LoadOptions& options);

/**
 * Opens N idle TCP connections (source addresses 127.0.0.1, 127.0.0.2, ... so that more than
 * one address's worth of ports is available), checks each with a Binding request, reports the
 * server's resident memory before and after when its pid is given, and keeps them open.
 */
int runHoldConnections(const LoadOptions& options);

} // namespace vela::bench
