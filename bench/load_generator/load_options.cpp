#include "load_options.h"

#include <cstdlib>

#include <QtCore/QFile>

namespace vela::bench {

namespace {

// Upper bounds for the numeric options. They are all far below the largest unsigned long long,
// which readNumber() relies on to refuse overflowing input.
constexpr std::size_t kMaxCount = 100'000'000;
constexpr std::size_t kMaxSockets = 10'000;
constexpr std::size_t kMaxConnections = 200'000;
constexpr std::size_t kMaxWindow = 100'000;
constexpr std::size_t kMaxThreads = 256;
constexpr long long kMaxDurationMs = 3'600'000;

// Accepts a decimal number only when the whole text is consumed and the value lies in min..max.
// "12x" stops at the x and is refused, as is an empty text, where no digit is read. A number too
// big for strtoull comes back as the largest value and fails the range check. `out` is left
// untouched on failure.
bool readNumber(const char* text, std::size_t min, std::size_t max, std::size_t* out)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > max)
        return false;
    *out = static_cast<std::size_t>(value);
    return true;
}

} // namespace

std::string usage()
{
    return
        "stun_load MODE [options]\n"
        "Modes:\n"
        "  udp    Binding (or --request) requests over UDP from --sockets source sockets\n"
        "  tcp    requests over --connections TCP connections\n"
        "  hold   open --connections idle TCP connections, keep them for --duration\n"
        "  flood  pipeline requests on --connections TCP connections that never read, for\n"
        "         --duration; with --server-pid, reports the server's resident memory\n"
        "  register  register --connections distinct servers, one TCP connection each (signed\n"
        "         bind + listen with the keys of --systems), keep them quiet for --duration;\n"
        "         with --server-pid, reports the server's memory before and after\n"
        "  echo   UDP echo server on --listen with --threads sockets (SO_REUSEPORT)\n"
        "  tcp-echo  TCP echo server on --listen with --threads listeners and epoll loops\n"
        "Options:\n"
        "  --target HOST:PORT     server to load, loopback only (127.0.0.1:3345)\n"
        "  --listen HOST:PORT     echo modes: address (127.0.0.1:3400)\n"
        "  --request-hex HEX      request to send instead of a Binding request\n"
        "  --request-file PATH    the same, read from a file\n"
        "  --sockets N            UDP source sockets (64)\n"
        "  --connections N        TCP connections (16)\n"
        "  --window N             requests outstanding in total (256)\n"
        "  --spread round-robin|fixed\n"
        "                         udp, tcp modes: each new request on the next socket or\n"
        "                         connection in turn, or each request slot on one of its own,\n"
        "                         so that every one has the same number in flight (round-robin)\n"
        "  --threads N            client threads (4)\n"
        "  --count N              requests at most (1000000)\n"
        "  --duration-ms N        run time at most (10000)\n"
        "  --timeout-ms N         a request unanswered by then is lost (1000)\n"
        "  --server-pid PID       hold, flood modes: report this process's resident memory\n"
        "  --systems PATH         register mode: systems file ({\"systems\":[{\"id\",\"authKey\"}]})\n"
        "  --settle-ms N          register mode: N ms later register one more server (signed\n"
        "                         requests let the server forget old transaction ids) and\n"
        "                         report the memory again (0: do not)\n"
        "  --idle 0|1             hold mode: 1 = connections send nothing; only the last one\n"
        "                         sends a request, to know that the server took them all (0)\n"
        "The transaction id (bytes 8..19) of the request is rewritten for each request, so a\n"
        "request with MESSAGE-INTEGRITY or FINGERPRINT does not verify any more.\n"
        "Prints one summary line: answered/s, loss, latency p50/p99/p99.9.\n";
}

QByteArray bindingRequest()
{
    // Twenty zero bytes are a complete STUN header, so only the non-zero fields are set below.
    QByteArray request(20, '\0');
    request[1] = 0x01; //< type 0x0001: Binding request; length 0
    // The magic cookie 0x2112A442 of RFC 5389, in network byte order.
    request[4] = 0x21;
    request[5] = 0x12;
    request[6] = static_cast<char>(0xA4);
    request[7] = 0x42;
    return request;
}

bool parseOptions(int argc, char** argv, LoadOptions* options, std::string* error)
{
    if (argc < 2)
    {
        *error = "no mode given";
        return false;
    }
    const std::string mode = argv[1];
    if (mode == "udp") options->mode = LoadMode::udp;
    else if (mode == "tcp") options->mode = LoadMode::tcp;
    else if (mode == "hold") options->mode = LoadMode::hold;
    else if (mode == "flood") options->mode = LoadMode::flood;
    else if (mode == "register") options->mode = LoadMode::registerServers;
    else if (mode == "echo") options->mode = LoadMode::echo;
    else if (mode == "tcp-echo") options->mode = LoadMode::tcpEcho;
    else
    {
        *error = "unknown mode " + mode;
        return false;
    }

    options->request = bindingRequest();
    for (int i = 2; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (i + 1 >= argc)
        {
            *error = "no value for " + name;
            return false;
        }
        const char* value = argv[++i];
        std::size_t number = 0;
        bool ok = true;
        if (name == "--target")
        {
            ok = SocketAddress::isValidText(value);
            options->target = SocketAddress(value);
        }
        else if (name == "--listen")
        {
            ok = SocketAddress::isValidText(value);
            options->listen = SocketAddress(value);
        }
        else if (name == "--request-hex")
        {
            options->request = QByteArray::fromHex(value);
            ok = options->request.size() >= 20 && QByteArray(value).size() == options->request.size() * 2;
        }
        else if (name == "--request-file")
        {
            QFile file(QString::fromLocal8Bit(value));
            ok = file.open(QIODevice::ReadOnly);
            if (ok)
                options->request = file.read(64 * 1024);
            ok = ok && options->request.size() >= 20;
        }
        else if (name == "--sockets") { ok = readNumber(value, 1, kMaxSockets, &options->sockets); }
        else if (name == "--connections") { ok = readNumber(value, 1, kMaxConnections, &options->connections); }
        else if (name == "--window") { ok = readNumber(value, 1, kMaxWindow, &options->window); }
        else if (name == "--spread")
        {
            const std::string spread = value;
            ok = spread == "round-robin" || spread == "fixed";
            options->fixedSpread = spread == "fixed";
        }
        else if (name == "--threads") { ok = readNumber(value, 1, kMaxThreads, &options->threads); }
        else if (name == "--count") { ok = readNumber(value, 1, kMaxCount, &options->count); }
        else if (name == "--duration-ms")
        {
            ok = readNumber(value, 1, kMaxDurationMs, &number);
            options->duration = std::chrono::milliseconds(number);
        }
        else if (name == "--timeout-ms")
        {
            ok = readNumber(value, 1, 60'000, &number);
            options->timeout = std::chrono::milliseconds(number);
        }
        else if (name == "--settle-ms")
        {
            ok = readNumber(value, 0, kMaxDurationMs, &number);
            options->settle = std::chrono::milliseconds(number);
        }
        else if (name == "--systems")
        {
            options->systemsFile = value;
            ok = !options->systemsFile.empty();
        }
        else if (name == "--idle")
        {
            ok = readNumber(value, 0, 1, &number);
            options->idle = number == 1;
        }
        else if (name == "--server-pid")
        {
            ok = readNumber(value, 1, 1u << 30, &number);
            options->serverPid = static_cast<int>(number);
        }
        else
        {
            *error = "unknown option " + name;
            return false;
        }
        if (!ok)
        {
            *error = "bad value for " + name + ": " + value;
            return false;
        }
    }

    const SocketAddress& checked = options->mode == LoadMode::echo || options->mode == LoadMode::tcpEcho
        ? options->listen : options->target;
    if (!checked.address().isLoopback() || !checked.address().isIpAddress() || checked.port() == 0)
    {
        *error = "only loopback IP addresses with a port are allowed: " + checked.toStdString();
        return false;
    }
    if (options->mode == LoadMode::registerServers && options->systemsFile.empty())
    {
        *error = "register mode needs --systems";
        return false;
    }
    if (options->mode == LoadMode::udp && options->threads > options->sockets)
        options->threads = options->sockets;
    if (options->mode == LoadMode::tcp && options->threads > options->connections)
        options->threads = options->connections;
    if (options->window < options->threads)
        options->window = options->threads;
    return true;
}

} // namespace vela::bench
