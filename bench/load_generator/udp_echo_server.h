#pragma once

#include "load_options.h"

namespace vela::bench {

/**
 * Echoes every datagram back, one SO_REUSEPORT socket per thread, with recvmmsg/sendmmsg:
 * the ceiling of the machine's UDP path, to compare the STUN server with.
 */
int runUdpEcho(const LoadOptions& options);

} // namespace vela::bench
