// stun_test_server: the STUN TCP and UDP listeners with the bare dispatcher (it answers Binding
// requests itself), for load tests. Usage:
//   stun_test_server [--address 127.0.0.1:3345] [--threads N] [--duration-ms N] [--inactivity-ms N]
// --threads sets the number of I/O threads (default: the cores, or VELA_AIO_THREADS);
// --inactivity-ms closes TCP connections silent for that long, as the mediator does (default: none).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "network/connection_server/multi_address_server.h"
#include "platform/aio/aio_thread_pool.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/socket_server.h"
#include "platform/stun/server/udp_server.h"

namespace {

// Set by the signal handler and polled by the loop in main(). This type may be written from a
// handler, where printing or taking locks is not allowed.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

} // namespace

int main(int argc, char** argv)
{
    using namespace vela;
    SocketAddress address("127.0.0.1:3345");
    long long durationMs = 600'000;
    long long inactivityMs = 0;
    // Options are read as name and value pairs, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        if (name == "--address")
            address = SocketAddress(argv[i + 1]);
        else if (name == "--threads")
            network::aio::AioThreadPool::setThreadCount(std::strtoul(argv[i + 1], nullptr, 10));
        else if (name == "--duration-ms")
            durationMs = std::strtoll(argv[i + 1], nullptr, 10);
        else if (name == "--inactivity-ms")
            inactivityMs = std::strtoll(argv[i + 1], nullptr, 10);
        else
        {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    if (!address.address().isLoopback())
    {
        std::fprintf(stderr, "only loopback addresses\n");
        return 2;
    }

    // Each accepted TCP connection takes a descriptor, so the soft limit is raised to the hard
    // one, as far as a process may go without privileges.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // Declared before both servers, which are given its address, so that it outlives them.
    stun::MessageDispatcher dispatcher;
    network::server::MultiAddressServer<stun::SocketServer> tcp(
        &dispatcher, false, network::NatTraversalSupport::disabled);
    network::server::MultiAddressServer<stun::UdpServer> udp(&dispatcher);
    // UDP binds to the endpoints that the TCP server reports, so both serve the same ones. It is
    // tried only when the TCP bind succeeded.
    const bool bound = tcp.bind(std::vector<SocketAddress>{address}, true) && udp.bind(tcp.endpoints(), true);
    // Set on each listener between bind and listen, so the timeout is in place before clients are
    // accepted. Zero, the default, leaves the listeners as they are.
    if (bound && inactivityMs > 0)
    {
        tcp.forEachListener(
            [inactivityMs](stun::SocketServer* server)
            {
                server->setConnectionInactivityTimeout(std::chrono::milliseconds(inactivityMs));
            });
    }
    if (!bound || !tcp.listen(1024) || !udp.listen(0))
    {
        std::fprintf(stderr, "cannot listen on %s\n", address.toStdString().c_str());
        return 1;
    }
    std::printf("stun_test_server: pid %d listening on %s with %zu I/O threads\n", (int) ::getpid(),
        tcp.endpoints()[0].toStdString().c_str(), network::aio::AioThreadPool::instance().size());
    // Output to a pipe is buffered, so without the flush a script waiting for this line would not
    // see it while the server runs.
    std::fflush(stdout);

    // The default run time of 600000 ms is ten minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    // Sleeping in steps of 100 ms bounds how long a signal or the deadline goes unnoticed.
    while (!g_stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
