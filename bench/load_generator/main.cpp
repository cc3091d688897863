// stun_load: load generator for the STUN listeners (see the usage text).

#include <chrono>
#include <cstdio>
#include <string>

#include "load_options.h"
#include "register_load.h"
#include "tcp_echo_server.h"
#include "tcp_load.h"
#include "udp_echo_server.h"
#include "udp_load.h"

int main(int argc, char** argv)
{
    using namespace vela::bench;
    LoadOptions options;
    std::string error;
    if (!parseOptions(argc, argv, &options, &error))
    {
        std::fprintf(stderr, "stun_load: %s\n\n%s", error.c_str(), usage().c_str());
        return 2;
    }

    switch (options.mode)
    {
        case LoadMode::echo:
            return runUdpEcho(options);
        case LoadMode::tcpEcho:
            return runTcpEcho(options);
        case LoadMode::hold:
            return runHoldConnections(options);
        case LoadMode::flood:
            return runFloodConnections(options);
        case LoadMode::registerServers:
            return runRegisterServers(options);
        case LoadMode::udp:
        case LoadMode::tcp:
        {
            const auto started = std::chrono::steady_clock::now();
            LoadStats stats = options.mode == LoadMode::udp ? runUdpLoad(options) : runTcpLoad(options);
            const auto elapsed = std::chrono::steady_clock::now() - started;
            std::printf("%s\n", stats.summary(options.mode == LoadMode::udp ? "udp" : "tcp", elapsed).c_str());
            return stats.answered > 0 ? 0 : 1;
        }
    }
    return 2;
}
