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

/**
 * Opens N TCP connections and, for the duration, writes requests on them (one after another,
 * as many as the connection takes) without ever reading an answer: the server's send queues
 * fill up. Reports the server's resident memory before, at most during, and at the end (its
 * pid given), and how much was written.
 */
int runFloodConnections(const LoadOptions& options);

} // namespace vela::bench
