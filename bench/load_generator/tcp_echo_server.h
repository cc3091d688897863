#pragma once

#include "load_options.h"

namespace vela::bench {

/**
 * Echoes every byte back on every accepted TCP connection: one SO_REUSEPORT listener and one
 * epoll loop per thread, reads of up to 64 KiB answered with one send each. The ceiling of the
 * machine's TCP path for a request/answer load, to compare the STUN server's TCP side with.
 */
int runTcpEcho(const LoadOptions& options);

} // namespace vela::bench
