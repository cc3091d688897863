#pragma once

#include "load_options.h"

namespace vela::bench {

/**
 * Registers N distinct servers the way a server does: one TCP connection each, a `bind` with one
 * public endpoint, then a `listen`, both signed with the key of a system of the systems file
 * (servers are spread over its systems in turn). Every answer must be a success. Reports the
 * server's resident and anonymous memory before and after (its pid given), then keeps the
 * connections quiet for the duration. With a settle time, that long after it registers one more
 * server (its signed requests let the server forget transaction ids older than its replay memory
 * time) and reports again.
 */
int runRegisterServers(const LoadOptions& options);

} // namespace vela::bench
