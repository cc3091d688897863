#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <QtCore/QByteArray>

#include "platform/socket/socket_address.h"

namespace vela::bench {

enum class LoadMode
{
    udp, //< requests over UDP from many source sockets
    tcp, //< requests over N TCP connections
    hold, //< open N idle TCP connections and keep them
    flood, //< pipeline requests on N TCP connections that never read their answers
    registerServers, //< register N distinct servers (signed bind + listen), one connection each
    echo, //< run a UDP echo server (the machine's ceiling)
    tcpEcho, //< run a TCP echo server (the same for TCP)
};

/** The command line of stun_load. */
struct LoadOptions
{
    LoadMode mode = LoadMode::udp;
    SocketAddress target{"127.0.0.1:3345"}; //< server to load; loopback only
    SocketAddress listen{"127.0.0.1:3400"}; //< echo mode: where to listen
    QByteArray request; //< request bytes; its transaction id is rewritten per request
    std::size_t sockets = 64; //< UDP source sockets
    std::size_t connections = 16; //< TCP connections (tcp and hold modes)
    std::size_t window = 256; //< requests outstanding at once, in total
    /**
     * udp and tcp modes: false (round-robin) sends each new request on the thread's next socket or
     * connection in turn, so that the window gathers on those answered slowest; true (fixed)
     * keeps every request slot on one socket or connection, so that each carries the same number
     * of requests in flight, as separate clients would.
     */
    bool fixedSpread = false;
    std::size_t threads = 4; //< client threads
    std::size_t count = 1000000; //< requests to send at most
    std::chrono::milliseconds duration{10000}; //< time to run at most
    std::chrono::milliseconds timeout{1000}; //< a request not answered by then is lost
    int serverPid = 0; //< hold and flood modes: process whose resident memory is reported
    bool idle = false; //< hold mode: only the last connection sends a request
    std::chrono::milliseconds settle{0}; //< register mode: report again this long after, once one more server registered
    std::string systemsFile; //< register mode: systems file ("systems": [{"id", "authKey"}])
};

/** The usage text. */
std::string usage();

/** Reads the command line; false with `error` set when it is not valid. */
bool parseOptions(int argc, char** argv, LoadOptions* options, std::string* error);

/** An RFC 5389 Binding request (header only) with a zero transaction id. */
QByteArray bindingRequest();

} // namespace vela::bench
