// Complete mediated sessions on loopback against the whole mediator run from exec(), with many
// sessions outstanding at once, so that the mediator, not the load, sets the rate.
//
// Servers register over TCP (bind + listen) and then read their connectionRequested indications
// without blocking; each indication is acknowledged at once with a connectionAck sent over UDP,
// whose answer is read later. Clients over UDP keep WINDOW sessions outstanding per thread: each
// session sends connect, and once answered sends connectionResult; its answer (given once the
// statistics row is committed) ends the session and the slot starts the next one. A request not
// answered within a second is sent again (a retransmission, as a UDP client does); after four
// sends the session counts as failed.
//
// Prints one line per client setting: complete sessions per second, connect-to-answer latency
// (p50, p99, p99.9), result-to-answer latency (p50, p99) and failures.
//
// With VELA_BENCH_CLUSTER=on the sessions cross two instances: a redis-server of the benchmark's
// own (unix socket, nothing saved), two mediators A and B in this process on it, the servers
// registered on B (and acking to B) and the clients sending connect and connectionResult to A, so
// that every session runs on A while its connectionRequested and connectionAck cross Redis. Both
// instances run on the process's one pool of I/O threads, so that the two modes get the same
// threads on the same cores.
// bench/cluster-sessions.sh runs both modes on the same cores and compares them.
//
// Environment (all optional):
//   VELA_BENCH_CLUSTER=on        two instances as above (default off: one mediator)
//   VELA_BENCH_REDIS_CORES       cores of the redis-server of the cluster mode (default: the
//                                mediator's cores)
//   VELA_BENCH_STATISTICS=off    run without statistics rows
//   VELA_BENCH_SETTINGS          more mediator settings, "key value" pairs separated by spaces
//   VELA_BENCH_MEDIATOR_CORES    cores of the mediators' threads (list such as "0-3"; default: any)
//   VELA_BENCH_LOAD_CORES        cores of the clients and servers (default: any)
//   VELA_AIO_THREADS             the process's I/O threads, which both mediators of the cluster
//                                mode share (default: the machine's cores)
//   VELA_BENCH_SERVERS           registered servers (default 32)
//   VELA_BENCH_SERVER_THREADS    threads acknowledging for them (default 4)
//   VELA_BENCH_CLIENT_THREADS    client threads (default 4)
//   VELA_BENCH_WINDOWS           sessions outstanding per client thread, one run each (default "1 16 64")
//   VELA_BENCH_DURATION_MS       length of one run (default 5000)
//   VELA_BENCH_SPIN=on           the clients and servers poll without sleeping (see loadWaitMs())

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/percentile.h"

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connection_ack_request.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_requested_event.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/stun/message_parser.h"
#include "tests/functional/mediator_runner.h"
#include "tests/support/blocking_http.h"
#include "tests/support/redis_server_process.h"

namespace vela::hpm::bench {
namespace {

using Clock = std::chrono::steady_clock;
using vela::bench::percentile;

constexpr auto kRetransmitInterval = std::chrono::milliseconds(1000);
constexpr int kMaxSends = 4;
constexpr int kSocketsPerClientThread = 8;
constexpr int kAckSocketsPerServerThread = 4;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

int envInt(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (end != text && *end == '\0' && value > 0 && value < 1000000) ? static_cast<int>(value) : fallback;
}

/**
 * How long the load's threads wait in epoll_wait(): `normal`, or 0 with VELA_BENCH_SPIN=on. A
 * thread that sleeps is woken by the mediator's send, and on loopback that wake-up runs on the
 * mediator's core; a thread that spins is never asleep.
 */
int loadWaitMs(int normal)
{
    static const bool spin = [] {
        const char* text = std::getenv("VELA_BENCH_SPIN");
        return text && std::strcmp(text, "on") == 0;
    }();
    return spin ? 0 : normal;
}

/** Parses a core list such as "0-3,8"; false when it is not one. */
bool parseCores(const char* text, cpu_set_t* set)
{
    CPU_ZERO(set);
    std::stringstream stream(text);
    std::string part;
    int count = 0;
    while (std::getline(stream, part, ','))
    {
        int first = 0;
        int last = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &first, &last) == 2) {}
        else if (std::sscanf(part.c_str(), "%d", &first) == 1) last = first;
        else return false;
        for (int core = first; core <= last && core < CPU_SETSIZE; ++core, ++count)
            CPU_SET(core, set);
    }
    return count > 0;
}

/** Pins the calling thread (and the threads it starts from now on) to the cores in `variable`. */
bool pinTo(const char* variable)
{
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return true;
    cpu_set_t set;
    if (!parseCores(text, &set))
    {
        std::fprintf(stderr, "%s: not a core list: %s\n", variable, text);
        return false;
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

int udpSocket()
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(socket);
        return -1;
    }
    return socket;
}

bool sendAll(int socket, const QByteArray& data)
{
    const char* position = data.constData();
    std::size_t left = static_cast<std::size_t>(data.size());
    while (left > 0)
    {
        const ssize_t sent = ::send(socket, position, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        position += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

api::ResultCode resultCodeOf(const vela::stun::Message& message)
{
    const auto* resultCode = message.getAttribute<vela::stun::extension::attrs::ResultCode>();
    return resultCode ? resultCode->get<api::ResultCode>() : api::ResultCode::otherLogicError;
}

//-------------------------------------------------------------------------------------------------
// Servers

/** One registered, listening server on its own TCP connection, read without blocking. */
class Server
{
public:
    ~Server()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }

    bool start(const SocketAddress& mediator, const QByteArray& systemId, const QByteArray& serverId)
    {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (!mediator.toSockaddr(&storage, &length))
            return false;
        m_socket = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0 || ::connect(m_socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
            return false;
        const int noDelay = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        m_parser.setMessage(&m_message);

        vela::stun::Message bind(vela::stun::Header(
            vela::stun::MessageClass::request, api::toInt(api::MethodType::bind)));
        bind.newAttribute<vela::stun::extension::attrs::SystemId>(systemId);
        bind.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
        bind.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(
            std::vector<SocketAddress>{SocketAddress("192.0.2.1:7001")});
        if (!blockingRequest(bind))
            return false;
        return blockingRequest(api::ListenRequest(systemId, serverId).toMessage());
    }

    int socket() const { return m_socket; }

    /**
     * Reads what arrived and gives each complete connectionRequested indication to `handler`;
     * false once the connection is closed.
     */
    template<typename Handler>
    bool readAvailable(Handler&& handler)
    {
        char buffer[16384];
        for (;;)
        {
            const ssize_t received = ::recv(m_socket, buffer, sizeof(buffer), 0);
            if (received < 0 && errno == EINTR)
                continue;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (received <= 0)
                return false;
            QByteArray pending = QByteArray::fromRawData(buffer, static_cast<int>(received));
            while (!pending.isEmpty())
            {
                std::size_t consumed = 0;
                const auto state = m_parser.parse(pending, &consumed);
                pending = pending.mid(static_cast<int>(consumed));
                if (state == vela::utils::ParserState::done)
                {
                    if (m_message.header.messageClass == vela::stun::MessageClass::indication)
                        handler(m_message);
                    m_message = vela::stun::Message();
                    m_parser.setMessage(&m_message);
                    continue;
                }
                if (state == vela::utils::ParserState::failed)
                    m_parser.reset();
                if (consumed == 0)
                    break;
            }
        }
    }

private:
    /** Sends `request` and reads until its answer; true when it is ok. */
    bool blockingRequest(const vela::stun::Message& request)
    {
        if (!sendAll(m_socket, request.serialize()))
            return false;
        char buffer[4096];
        for (;;)
        {
            const ssize_t received = ::recv(m_socket, buffer, sizeof(buffer), 0);
            if (received < 0 && errno == EINTR)
                continue;
            if (received <= 0)
                return false;
            QByteArray pending(buffer, static_cast<int>(received));
            while (!pending.isEmpty())
            {
                std::size_t consumed = 0;
                const auto state = m_parser.parse(pending, &consumed);
                pending.remove(0, static_cast<int>(consumed));
                if (state == vela::utils::ParserState::done)
                {
                    const bool answered = m_message.header.transactionId == request.header.transactionId;
                    const bool ok = answered && resultCodeOf(m_message) == api::ResultCode::ok;
                    m_message = vela::stun::Message();
                    m_parser.setMessage(&m_message);
                    if (answered)
                        return ok;
                    continue;
                }
                if (state == vela::utils::ParserState::failed)
                    return false;
                if (consumed == 0)
                    break;
            }
        }
    }

    int m_socket = -1; //< owned
    vela::stun::MessageParser m_parser; //< reads the stream
    vela::stun::Message m_message; //< being read
};

/** Acknowledges the indications of its servers over UDP, never waiting for an answer. */
class ServerThread
{
public:
    ServerThread(std::vector<Server*> servers, SocketAddress mediator):
        m_servers(std::move(servers)), m_mediator(std::move(mediator))
    {
    }

    ~ServerThread()
    {
        stop();
        for (int socket: m_ackSockets)
            ::close(socket);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    bool start()
    {
        if (!m_mediator.toSockaddr(&m_mediatorAddress, &m_mediatorAddressLength))
            return false;
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            return false;
        for (std::size_t i = 0; i < m_servers.size(); ++i)
        {
            const int socket = m_servers[i]->socket();
            const int flags = 1;
            if (::ioctl(socket, FIONBIO, &flags) != 0)
                return false;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) != 0)
                return false;
        }
        for (int i = 0; i < kAckSocketsPerServerThread; ++i)
        {
            const int socket = udpSocket();
            if (socket < 0)
                return false;
            m_ackSockets.push_back(socket);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = kAckTag | static_cast<std::uint64_t>(socket);
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) != 0)
                return false;
        }
        m_thread = std::thread([this]() { run(); });
        return true;
    }

    void stop()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    std::uint64_t failures() const { return m_failures; }

private:
    static constexpr std::uint64_t kAckTag = 1ull << 62;

    void run()
    {
        std::vector<epoll_event> events(64);
        char buffer[2048];
        while (!m_stopping)
        {
            const int ready = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), loadWaitMs(50));
            for (int i = 0; i < ready; ++i)
            {
                const std::uint64_t tag = events[i].data.u64;
                if (tag & kAckTag)
                {
                    const int socket = static_cast<int>(tag & ~kAckTag);
                    for (;;)
                    {
                        const ssize_t received = ::recv(socket, buffer, sizeof(buffer), 0);
                        if (received <= 0)
                            break;
                        vela::stun::Message answer;
                        if (!vela::stun::MessageParser::parseDatagram(
                                buffer, static_cast<std::size_t>(received), &answer)
                            || resultCodeOf(answer) != api::ResultCode::ok)
                        {
                            ++m_failures;
                        }
                    }
                    continue;
                }
                Server* server = m_servers[tag];
                if (!server->readAvailable([this](const vela::stun::Message& indication) { acknowledge(indication); }))
                {
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, server->socket(), nullptr);
                    ++m_failures;
                }
            }
        }
    }

    void acknowledge(const vela::stun::Message& indication)
    {
        api::ConnectionRequestedEvent event;
        if (!event.parse(indication))
        {
            ++m_failures;
            return;
        }
        api::ConnectionAckRequest ack;
        ack.connectSessionId = event.connectSessionId;
        ack.connectionMethods = api::ConnectionMethod::udpHolePunching;
        ack.udpEndpointList = {SocketAddress("192.0.2.1:7003")};
        const QByteArray data = ack.toMessage().serialize();
        const int socket = m_ackSockets[m_nextAckSocket++ % m_ackSockets.size()];
        if (::sendto(socket, data.constData(), static_cast<std::size_t>(data.size()), 0,
                reinterpret_cast<const sockaddr*>(&m_mediatorAddress), m_mediatorAddressLength) != data.size())
        {
            ++m_failures;
        }
    }

    std::vector<Server*> m_servers; //< not owned
    SocketAddress m_mediator; //< where acks go
    sockaddr_storage m_mediatorAddress{}; //< the same, for sendto
    socklen_t m_mediatorAddressLength = 0; //< its length
    int m_epoll = -1; //< owned
    std::vector<int> m_ackSockets; //< owned, UDP
    std::size_t m_nextAckSocket = 0; //< round robin over m_ackSockets
    std::thread m_thread; //< run()
    std::atomic<bool> m_stopping{false}; //< ends run()
    std::atomic<std::uint64_t> m_failures{0}; //< indications not acknowledged, acks refused
};

//-------------------------------------------------------------------------------------------------
// Clients

struct ClientResults
{
    std::uint64_t sessions = 0; //< complete, both answers ok
    std::uint64_t failures = 0; //< refused or unanswered after every send
    std::uint64_t retransmits = 0; //< requests sent again
    std::vector<double> connectLatencies; //< us, first connect sent to its answer
    std::vector<double> resultLatencies; //< us, first result sent to its answer
};

/** WINDOW sessions outstanding on one thread; each slot starts the next session when one ends. */
class ClientThread
{
public:
    ClientThread(int index, int window, int serverCount, SocketAddress mediator):
        m_index(index), m_slots(static_cast<std::size_t>(window)), m_serverCount(serverCount),
        m_mediator(std::move(mediator))
    {
    }

    ~ClientThread()
    {
        for (int socket: m_sockets)
            ::close(socket);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    bool open()
    {
        if (!m_mediator.toSockaddr(&m_mediatorAddress, &m_mediatorAddressLength))
            return false;
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            return false;
        for (int i = 0; i < kSocketsPerClientThread; ++i)
        {
            const int socket = udpSocket();
            if (socket < 0)
                return false;
            m_sockets.push_back(socket);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = socket;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) != 0)
                return false;
        }
        return true;
    }

    /** Runs sessions until `end`, then waits (bounded) for the outstanding ones. */
    ClientResults run(Clock::time_point end)
    {
        m_results = ClientResults();
        m_results.connectLatencies.reserve(1 << 20);
        m_results.resultLatencies.reserve(1 << 20);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < m_slots.size(); ++i)
            startSession(i, now);

        std::vector<epoll_event> events(kSocketsPerClientThread);
        char buffer[2048];
        const auto drainEnd = end + std::chrono::seconds(5);
        while (m_active > 0)
        {
            const auto current = Clock::now();
            if (current >= drainEnd)
                break;
            m_accepting = current < end;
            const int ready = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), loadWaitMs(10));
            for (int i = 0; i < ready; ++i)
            {
                for (;;)
                {
                    const ssize_t received = ::recv(events[i].data.fd, buffer, sizeof(buffer), 0);
                    if (received <= 0)
                        break;
                    onDatagram(buffer, static_cast<std::size_t>(received));
                }
            }
            retransmitLate(Clock::now());
        }
        return std::move(m_results);
    }

private:
    enum class Phase { idle, connecting, reporting };

    struct Slot
    {
        Phase phase = Phase::idle;
        std::uint32_t generation = 0; //< tells this session's answers from earlier ones'
        QByteArray sessionId;
        QByteArray request; //< the serialized request waiting for its answer
        int socket = -1; //< the socket this session uses
        int sends = 0; //< of the current request
        Clock::time_point firstSent; //< of the current request
        Clock::time_point nextSend; //< retransmission
    };

    QByteArray transactionId(std::size_t slot, std::uint32_t generation, Phase phase) const
    {
        QByteArray id(vela::stun::Header::kTransactionIdSize, '\0');
        char* data = id.data();
        const std::uint32_t thread = static_cast<std::uint32_t>(m_index);
        const std::uint32_t slotNumber = static_cast<std::uint32_t>(slot);
        std::memcpy(data, &thread, 4);
        std::memcpy(data + 4, &slotNumber, 4);
        const std::uint32_t tagged = (generation << 1) | (phase == Phase::reporting ? 1u : 0u);
        std::memcpy(data + 8, &tagged, 4);
        return id;
    }

    void startSession(std::size_t index, Clock::time_point now)
    {
        Slot& slot = m_slots[index];
        if (!m_accepting)
        {
            slot.phase = Phase::idle;
            return;
        }
        ++slot.generation;
        const std::uint64_t number = ++m_sessionCounter;
        slot.sessionId = "bench-" + QByteArray::number(m_index) + "-" + QByteArray::number(static_cast<qulonglong>(number));
        slot.socket = m_sockets[index % m_sockets.size()];

        api::ConnectRequest connect;
        connect.destinationHostName = "srv" + QByteArray::number(static_cast<int>(number % static_cast<std::uint64_t>(m_serverCount))) + ".sys";
        connect.originatingPeerId = "bench-client";
        connect.connectSessionId = slot.sessionId;
        connect.connectionMethods = api::ConnectionMethod::udpHolePunching;
        vela::stun::Message message = connect.toMessage();
        message.header.transactionId = transactionId(index, slot.generation, Phase::connecting);
        slot.phase = Phase::connecting;
        ++m_active;
        send(&slot, message.serialize(), now);
    }

    void send(Slot* slot, QByteArray request, Clock::time_point now)
    {
        slot->request = std::move(request);
        slot->sends = 0;
        slot->firstSent = now;
        sendAgain(slot, now);
    }

    void sendAgain(Slot* slot, Clock::time_point now)
    {
        ++slot->sends;
        slot->nextSend = now + kRetransmitInterval;
        // A full send buffer is a lost datagram: the retransmission covers it.
        ::sendto(slot->socket, slot->request.constData(), static_cast<std::size_t>(slot->request.size()), 0,
            reinterpret_cast<const sockaddr*>(&m_mediatorAddress), m_mediatorAddressLength);
    }

    void finish(std::size_t index, bool ok, Clock::time_point now)
    {
        if (ok)
            ++m_results.sessions;
        else
            ++m_results.failures;
        --m_active;
        m_slots[index].phase = Phase::idle;
        startSession(index, now);
    }

    void onDatagram(const char* data, std::size_t size)
    {
        vela::stun::Message answer;
        if (!vela::stun::MessageParser::parseDatagram(data, size, &answer)
            || answer.header.transactionId.size() != vela::stun::Header::kTransactionIdSize)
        {
            return;
        }
        const char* id = answer.header.transactionId.constData();
        std::uint32_t thread = 0;
        std::uint32_t index = 0;
        std::uint32_t tagged = 0;
        std::memcpy(&thread, id, 4);
        std::memcpy(&index, id + 4, 4);
        std::memcpy(&tagged, id + 8, 4);
        if (thread != static_cast<std::uint32_t>(m_index) || index >= m_slots.size())
            return;
        Slot& slot = m_slots[index];
        const Phase phase = (tagged & 1u) ? Phase::reporting : Phase::connecting;
        if (slot.phase != phase || slot.generation != (tagged >> 1))
            return; //< a late copy of an answer already taken
        const auto now = Clock::now();
        const double latency = std::chrono::duration<double, std::micro>(now - slot.firstSent).count();
        if (resultCodeOf(answer) != api::ResultCode::ok)
        {
            finish(index, false, now);
            return;
        }
        if (phase == Phase::connecting)
        {
            m_results.connectLatencies.push_back(latency);
            api::ConnectionResultRequest result;
            result.connectSessionId = slot.sessionId;
            result.resultCode = api::NatTraversalResultCode::ok;
            vela::stun::Message message = result.toMessage();
            message.header.transactionId = transactionId(index, slot.generation, Phase::reporting);
            slot.phase = Phase::reporting;
            send(&slot, message.serialize(), now);
            return;
        }
        m_results.resultLatencies.push_back(latency);
        finish(index, true, now);
    }

    void retransmitLate(Clock::time_point now)
    {
        if (now < m_nextRetransmitCheck)
            return;
        m_nextRetransmitCheck = now + std::chrono::milliseconds(10);
        for (std::size_t i = 0; i < m_slots.size(); ++i)
        {
            Slot& slot = m_slots[i];
            if (slot.phase == Phase::idle || now < slot.nextSend)
                continue;
            if (slot.sends >= kMaxSends)
            {
                finish(i, false, now);
                continue;
            }
            ++m_results.retransmits;
            sendAgain(&slot, now);
        }
    }

    const int m_index; //< in the session ids and transaction ids
    std::vector<Slot> m_slots; //< WINDOW of them
    const int m_serverCount; //< sessions go round the servers
    SocketAddress m_mediator; //< where requests go
    sockaddr_storage m_mediatorAddress{}; //< the same, for sendto
    socklen_t m_mediatorAddressLength = 0; //< its length
    std::vector<int> m_sockets; //< owned, UDP
    int m_epoll = -1; //< owned
    std::uint64_t m_sessionCounter = 0; //< sessions started
    std::size_t m_active = 0; //< slots with a session
    bool m_accepting = true; //< false once the run's time is over
    Clock::time_point m_nextRetransmitCheck{}; //< the slots are scanned every 10 ms
    ClientResults m_results; //< of the current run
};

int runBench()
{
    const int serverCount = envInt("VELA_BENCH_SERVERS", 32);
    const int serverThreadCount = std::min(envInt("VELA_BENCH_SERVER_THREADS", 4), serverCount);
    const int clientThreadCount = envInt("VELA_BENCH_CLIENT_THREADS", 4);
    const int durationMs = envInt("VELA_BENCH_DURATION_MS", 5000);
    std::vector<int> windows;
    {
        const char* text = std::getenv("VELA_BENCH_WINDOWS");
        std::stringstream stream(text && *text ? text : "1 16 64");
        int window = 0;
        while (stream >> window)
        {
            if (window > 0 && window <= 65536)
                windows.push_back(window);
        }
    }

    const char* clusterMode = std::getenv("VELA_BENCH_CLUSTER");
    const std::string clusterText = clusterMode ? clusterMode : "";
    if (!clusterText.empty() && clusterText != "on" && clusterText != "off")
    {
        std::fprintf(stderr, "VELA_BENCH_CLUSTER: on or off, not %s\n", clusterText.c_str());
        return 1;
    }
    const bool cluster = clusterText == "on";

    std::vector<std::string> args{"-log/logLevel", "warning"};
    const char* statistics = std::getenv("VELA_BENCH_STATISTICS");
    const bool statisticsOff = statistics && std::string(statistics) == "off";
    if (statisticsOff)
    {
        args.push_back("-stats/enabled");
        args.push_back("false");
    }
    // More settings, as "key value" pairs separated by spaces (e.g. "stats/commitDelayUs 0").
    if (const char* extra = std::getenv("VELA_BENCH_SETTINGS"))
    {
        std::istringstream words(extra);
        for (std::string key, value; words >> key >> value;)
        {
            args.push_back("-" + key);
            args.push_back(value);
        }
    }

    // The cluster's redis-server is started (and keeps the cores of this thread) before the
    // mediators; in one-instance mode there is none.
    vela::test::RedisServerProcess redis;
    if (cluster)
    {
        if (!vela::test::RedisServerProcess::available())
        {
            std::fprintf(stderr, "VELA_BENCH_CLUSTER=on needs redis-server on PATH (scripts/setup.sh installs it)\n");
            return 1;
        }
        if (!pinTo(std::getenv("VELA_BENCH_REDIS_CORES") ? "VELA_BENCH_REDIS_CORES" : "VELA_BENCH_MEDIATOR_CORES"))
            return 1;
        if (!redis.start())
        {
            std::fprintf(stderr, "redis-server did not start\n");
            return 1;
        }
    }

    // The mediators' threads start from this thread and keep its cores; the load's threads are
    // started after it moves to the load cores.
    if (!pinTo("VELA_BENCH_MEDIATOR_CORES"))
        return 1;
    std::vector<std::unique_ptr<test::MediatorRunner>> mediators;
    for (const char* instanceId: {"A", "B"})
    {
        std::vector<std::string> instanceArgs = args;
        if (cluster)
        {
            instanceArgs.insert(instanceArgs.end(), {"-cluster/redisUrl", redis.url().toStdString(),
                "-cluster/instanceId", instanceId});
        }
        mediators.push_back(std::make_unique<test::MediatorRunner>(std::move(instanceArgs)));
        if (!mediators.back()->start())
        {
            std::fprintf(stderr, "The mediator%s%s did not start\n", cluster ? " " : "", cluster ? instanceId : "");
            return 1;
        }
        if (!cluster)
            break;
    }
    // Ready once each instance has its store connection (before it, a registration on B is not
    // yet visible to A).
    for (const auto& mediator: mediators)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!vela::test::blockingHttpGet(mediator->httpEndpoint(), "/ready", std::chrono::seconds(5))
                    .startsWith("HTTP/1.1 200"))
        {
            if (Clock::now() >= deadline)
            {
                std::fprintf(stderr, "A mediator did not become ready within a minute\n");
                return 1;
            }
        }
    }
    // Clients reach A; servers register on, and acknowledge to, B (the same one without a cluster).
    const SocketAddress clientMediator = mediators.front()->stunEndpoint();
    const SocketAddress serverMediator = mediators.back()->stunEndpoint();
    if (!pinTo("VELA_BENCH_LOAD_CORES"))
        return 1;

    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < serverCount; ++i)
    {
        auto server = std::make_unique<Server>();
        if (!server->start(serverMediator, "sys", "srv" + QByteArray::number(i)))
        {
            std::fprintf(stderr, "Server %d did not register\n", i);
            return 1;
        }
        servers.push_back(std::move(server));
    }
    std::vector<std::unique_ptr<ServerThread>> serverThreads;
    for (int t = 0; t < serverThreadCount; ++t)
    {
        std::vector<Server*> own;
        for (int i = t; i < serverCount; i += serverThreadCount)
            own.push_back(servers[static_cast<std::size_t>(i)].get());
        serverThreads.push_back(std::make_unique<ServerThread>(std::move(own), serverMediator));
        if (!serverThreads.back()->start())
        {
            std::fprintf(stderr, "A server thread did not start\n");
            return 1;
        }
    }

    std::printf("mediated sessions%s: %d servers (%d threads acking over UDP), %d client threads, "
        "statistics %s, %d ms a run\n",
        cluster ? " across two instances (servers on B, clients on A, one redis-server)" : " on one instance",
        serverCount, serverThreadCount, clientThreadCount, statisticsOff ? "off" : "on", durationMs);
    int exitCode = 0;
    std::uint64_t completeSessions = 0; //< over all windows
    for (const int window: windows)
    {
        std::vector<std::unique_ptr<ClientThread>> clients;
        for (int i = 0; i < clientThreadCount; ++i)
        {
            clients.push_back(std::make_unique<ClientThread>(
                i, window, serverCount, clientMediator));
            if (!clients.back()->open())
            {
                std::fprintf(stderr, "A client did not open its sockets\n");
                return 1;
            }
        }
        std::vector<ClientResults> results(clients.size());
        const auto started = Clock::now();
        const auto end = started + std::chrono::milliseconds(durationMs);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < clients.size(); ++i)
            threads.emplace_back([&, i]() { results[i] = clients[i]->run(end); });
        for (auto& thread: threads)
            thread.join();

        ClientResults total;
        for (auto& result: results)
        {
            total.sessions += result.sessions;
            total.failures += result.failures;
            total.retransmits += result.retransmits;
            total.connectLatencies.insert(total.connectLatencies.end(),
                result.connectLatencies.begin(), result.connectLatencies.end());
            total.resultLatencies.insert(total.resultLatencies.end(),
                result.resultLatencies.begin(), result.resultLatencies.end());
        }
        const double seconds = durationMs / 1000.0;
        std::printf("outstanding=%d sessions/s=%.0f connect_p50=%.0fus connect_p99=%.0fus "
            "connect_p99.9=%.0fus result_p50=%.0fus result_p99=%.0fus retransmits=%llu failures=%llu\n",
            window * clientThreadCount,
            static_cast<double>(total.sessions) / seconds,
            percentile(&total.connectLatencies, 0.50),
            percentile(&total.connectLatencies, 0.99),
            percentile(&total.connectLatencies, 0.999),
            percentile(&total.resultLatencies, 0.50),
            percentile(&total.resultLatencies, 0.99),
            static_cast<unsigned long long>(total.retransmits),
            static_cast<unsigned long long>(total.failures));
        std::fflush(stdout);
        if (total.failures > 0)
            exitCode = 2;
        completeSessions += total.sessions;
    }

    // Across instances every complete session must be one that A forwarded to B: otherwise the
    // figures are not those of forwarding.
    if (cluster)
    {
        const QByteArray page = vela::test::blockingHttpGet(mediators.front()->httpEndpoint(), "/metrics");
        const QByteArray name = "\nconnection_mediator_cluster_forwarded_sessions_total ";
        const int at = page.indexOf(name);
        const int start = at + name.size();
        const long long forwarded = at < 0 ? -1 : page.mid(start, page.indexOf('\n', start) - start).toLongLong();
        std::printf("sessions forwarded by A: %lld (complete sessions: %llu)\n", forwarded,
            static_cast<unsigned long long>(completeSessions));
        if (forwarded < static_cast<long long>(completeSessions))
            exitCode = 2;
    }

    std::uint64_t serverFailures = 0;
    for (auto& thread: serverThreads)
    {
        thread->stop();
        serverFailures += thread->failures();
    }
    if (serverFailures > 0)
    {
        std::printf("server side failures (indications not acknowledged, acks refused): %llu\n",
            static_cast<unsigned long long>(serverFailures));
        exitCode = 2;
    }
    serverThreads.clear();
    servers.clear();
    // B (the servers' instance) first, then A; the redis-server goes last.
    for (auto mediator = mediators.rbegin(); mediator != mediators.rend(); ++mediator)
        (*mediator)->stop();
    mediators.clear();
    return exitCode;
}

} // namespace
} // namespace vela::hpm::bench

int main()
{
    return vela::hpm::bench::runBench();
}
