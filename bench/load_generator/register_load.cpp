#include "register_load.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/method_type.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/stun/message.h"

namespace vela::bench {

namespace {

/** Connections per source address, well below the ephemeral port range. */
constexpr std::size_t kConnectionsPerSourceAddress = 20000;

struct System
{
    QByteArray id;
    QByteArray key;
};

bool readSystems(const std::string& path, std::vector<System>* systems, std::string* error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
    {
        *error = "cannot open " + path;
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
    {
        *error = path + " is not a JSON object";
        return false;
    }
    for (const QJsonValue& value: document.object().value("systems").toArray())
    {
        const QJsonObject object = value.toObject();
        System system{object.value("id").toString().toUtf8(), object.value("authKey").toString().toUtf8()};
        if (!system.id.isEmpty() && !system.key.isEmpty())
            systems->push_back(std::move(system));
    }
    if (systems->empty())
    {
        *error = path + " has no system with an id and an authKey";
        return false;
    }
    return true;
}

void sign(vela::stun::Message* message, const System& system, const QByteArray& serverId)
{
    message->newAttribute<vela::stun::extension::attrs::SystemId>(system.id);
    message->newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    message->insertIntegrity(system.id, system.key);
}

bool sendAll(int fd, const QByteArray& bytes)
{
    int offset = 0;
    while (offset < bytes.size())
    {
        const ssize_t n = ::send(fd, bytes.constData() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        offset += static_cast<int>(n);
    }
    return true;
}

bool receiveAll(int fd, char* buffer, std::size_t size)
{
    std::size_t received = 0;
    while (received < size)
    {
        const ssize_t n = ::recv(fd, buffer + received, size - received, 0);
        if (n <= 0)
            return false;
        received += static_cast<std::size_t>(n);
    }
    return true;
}

/** Sends the request and reads its answer: true when it is a success response. */
bool call(int fd, const vela::stun::Message& request)
{
    if (!sendAll(fd, request.serialize()))
        return false;
    char header[20];
    if (!receiveAll(fd, header, sizeof(header)))
        return false;
    const std::size_t length = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
    std::vector<char> body(length);
    if (length > 0 && !receiveAll(fd, body.data(), length))
        return false;
    const int type = (static_cast<unsigned char>(header[0]) << 8) | static_cast<unsigned char>(header[1]);
    return std::memcmp(header + 8, request.header.transactionId.constData(), 12) == 0
        && (type & 0x0110) == 0x0100;
}

int connectFrom(const SocketAddress& target, std::size_t index)
{
    sockaddr_storage address;
    socklen_t length = 0;
    target.toSockaddr(&address, &length);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(index / kConnectionsPerSourceAddress));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
    {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

/** Registers server `index` on a connection of its own: its descriptor, or -1 (reported). */
int registerServer(const SocketAddress& target, const std::vector<System>& systems, std::size_t index)
{
    const System& system = systems[index % systems.size()];
    char serverId[64];
    std::snprintf(serverId, sizeof(serverId), "00000000-0000-4000-8000-%012zx", index);
    const int fd = connectFrom(target, index);
    if (fd < 0)
    {
        std::fprintf(stderr, "register: connection %zu failed: %s\n", index, std::strerror(errno));
        return -1;
    }

    vela::stun::Message bind(vela::stun::Header(
        vela::stun::MessageClass::request, vela::hpm::api::toInt(vela::hpm::api::MethodType::bind)));
    const std::vector<SocketAddress> endpoints{
        SocketAddress(HostAddress::localhost, static_cast<std::uint16_t>(10000 + index % 50000))};
    bind.newAttribute<vela::stun::extension::attrs::PublicEndpointList>(endpoints);
    sign(&bind, system, serverId);

    vela::stun::Message listen = vela::hpm::api::ListenRequest(system.id, serverId).toMessage();
    sign(&listen, system, serverId);

    if (!call(fd, bind) || !call(fd, listen))
    {
        std::fprintf(stderr, "register: server %zu (%s.%s) was not registered\n",
            index, serverId, system.id.constData());
        ::close(fd);
        return -1;
    }
    return fd;
}

/** VmRSS and RssAnon of the process, in KB (-1 when unreadable). */
std::pair<long, long> memoryKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long rss = -1;
    long anon = -1;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::stol(line.substr(6));
        else if (line.rfind("RssAnon:", 0) == 0)
            anon = std::stol(line.substr(8));
    }
    return {rss, anon};
}

} // namespace

int runRegisterServers(const LoadOptions& options)
{
    if (!options.target.address().isIpV4())
    {
        std::fprintf(stderr, "register mode needs an IPv4 loopback target\n");
        return 2;
    }
    std::vector<System> systems;
    std::string error;
    if (!readSystems(options.systemsFile, &systems, &error))
    {
        std::fprintf(stderr, "register: %s\n", error.c_str());
        return 2;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    const auto before = options.serverPid ? memoryKb(options.serverPid) : std::pair<long, long>(-1, -1);
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> fds;
    fds.reserve(options.connections + 1);
    for (std::size_t i = 0; i < options.connections; ++i)
    {
        const int fd = registerServer(options.target, systems, i);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t registered = fds.size();

    const auto report =
        [&](const char* what)
        {
            const auto after = memoryKb(options.serverPid);
            const double count = registered == 0 ? 1.0 : static_cast<double>(registered);
            std::printf("register%s: servers=%zu systems=%zu time=%.2fs server_rss_before=%ldKB "
                "server_rss_after=%ldKB per_server=%.0fB server_anon_before=%ldKB server_anon_after=%ldKB "
                "anon_per_server=%.0fB\n",
                what, registered, systems.size(), seconds, before.first, after.first,
                1024.0 * static_cast<double>(after.first - before.first) / count,
                before.second, after.second,
                1024.0 * static_cast<double>(after.second - before.second) / count);
            std::fflush(stdout);
        };
    if (options.serverPid)
        report("");
    else
        std::printf("register: servers=%zu systems=%zu time=%.2fs\n", registered, systems.size(), seconds);
    std::fflush(stdout);

    bool settled = true;
    if (options.settle.count() > 0 && registered == options.connections)
    {
        std::this_thread::sleep_for(options.settle);
        const int fd = registerServer(options.target, systems, options.connections);
        settled = fd >= 0;
        if (settled)
            fds.push_back(fd);
        if (settled && options.serverPid)
            report(" (settled: one more server registered)");
    }

    // Quiet for the duration, then closed.
    std::this_thread::sleep_for(options.duration);
    for (int fd: fds)
        ::close(fd);
    return registered == options.connections && settled ? 0 : 1;
}

} // namespace vela::bench
