/*
 * Probes a mediator over UDP, TCP and HTTP to learn how a NAT on the way maps and filters this
 * host's UDP traffic, and renders the findings as text or JSON. runDoctor passes one DoctorReport
 * from probe to probe, and each writes its result into it or a text telling why there is none. The
 * UDP binding has to come first: mapping, filtering and hairpinning build on the mapped address
 * and the second mediator address it yields, and are skipped without it. Probes block and run one
 * after another, each exchange with a time-out of its own, so the waits add up. The NAT type is
 * not stored but derived from mapping and filtering whenever it is asked for.
 */
#include "tools/mediator_client/doctor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QtCore/QJsonValue>
#include <QtCore/QStringList>

#include "platform/utils/system_error.h"
#include "platform/stun/message.h"
#include "platform/stun/message_parser.h"

namespace vela::tools {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/** First retransmission time-out of a UDP request (RFC 5389 doubles it after each send). */
constexpr milliseconds kInitialRetransmissionTimeout{100};
// The length field of UDP has 16 bits, so no datagram is larger than this and recvfrom never cuts
// one short.
constexpr std::size_t kMaxDatagramSize = 64 * 1024;
/** An HTTP status line is short; more bytes than this without one is not HTTP. */
constexpr std::size_t kMaxStatusLineSize = 4096;

// Sole owner of a descriptor, closed on destruction; -1 means that there is none. Copying is
// deleted, as two owners would close the same number twice, and with it moving, so functions hand
// it over in a unique_ptr.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1): m_fd(fd) {}
    ~FileDescriptor() { if (m_fd >= 0) ::close(m_fd); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Reads the error of the latest failed system call, so it has to be called before another call can
// overwrite it.
QString lastErrorText()
{
    return SystemError::toString(SystemError::getLastOSErrorCode());
}

// Whole milliseconds left, in the form poll() takes. The clamp to 0 matters: a negative time-out
// would make poll() wait without end once the deadline has passed. Fractions are cut, so 0.7 ms
// left gives 0.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Each call makes a new transaction id, by which the answer is recognised later. The flags ask the
// server to answer from its other address or port; with both false the attribute is left out and
// the request is a plain binding.
stun::Message bindingRequest(bool changeIp = false, bool changePort = false)
{
    stun::Message request(stun::Header(
        stun::MessageClass::request, stun::kBindingMethod, stun::Header::makeTransactionId()));
    if (changeIp || changePort)
        request.newAttribute<stun::attrs::ChangeRequest>(changeIp, changePort);
    return request;
}

// `from` is the sender of the datagram itself, which is not the address the request went to when
// the server was asked to answer from elsewhere.
struct Answer
{
    stun::Message message;
    SocketAddress from;
};

/** A UDP socket bound to one local address, sending STUN requests and waiting for their answers. */
class UdpProbe
{
public:
    // Creates and binds the socket. Port 0 in `local` lets the system pick a free port, which
    // localAddress() then reveals. On failure the reason is in `errorText` and the probe must not
    // be used.
    bool open(const SocketAddress& local, QString* errorText)
    {
        m_fd = std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (!m_fd->isValid() || !local.toSockaddr(&storage, &length)
            || ::bind(m_fd->get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
        {
            *errorText = QStringLiteral("cannot bind a UDP socket to %1: %2").arg(local.toString(), lastErrorText());
            return false;
        }
        return true;
    }

    // The address as the system bound it, with the real port in place of a requested 0; an empty
    // address when it cannot be read.
    SocketAddress localAddress() const
    {
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        if (::getsockname(m_fd->get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
            return SocketAddress();
        return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    }

    // True when the system took the whole message, which says nothing about its delivery.
    // exchange() can ignore the result because it sends again anyway.
    bool send(const SocketAddress& to, const stun::Message& message)
    {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (!to.toSockaddr(&storage, &length))
            return false;
        const QByteArray bytes = message.serialize();
        return ::sendto(m_fd->get(), bytes.constData(), static_cast<std::size_t>(bytes.size()), 0,
            reinterpret_cast<sockaddr*>(&storage), length) == bytes.size();
    }

    /**
     * Sends `request` to `to`, retransmitting with a doubling time-out, until a datagram carrying
     * its transaction id and of class `expectedClass` (any response class when none) arrives
     * from anywhere, or `timeout` has passed. Other datagrams are ignored.
     */
    boost::optional<Answer> exchange(const SocketAddress& to, const stun::Message& request,
        milliseconds timeout, bool expectRequest = false)
    {
        const auto deadline = Clock::now() + timeout;
        milliseconds retransmission = kInitialRetransmissionTimeout;
        auto nextSend = Clock::now();
        std::vector<char> buffer(kMaxDatagramSize);
        while (Clock::now() < deadline)
        {
            // The first pass sends at once. With a time-out of 1000 ms the sends fall at about 0,
            // 100, 300 and 700 ms; the next would be due at 1500 ms, after the deadline.
            if (Clock::now() >= nextSend)
            {
                send(to, request);
                nextSend = Clock::now() + retransmission;
                retransmission *= 2;
            }
            pollfd descriptor{m_fd->get(), POLLIN, 0};
            // Sleeps until the next send or the deadline, whichever is nearer. At least 1 ms is
            // waited, since a remainder cut to 0 would turn the loop into a busy one.
            const int wait = std::min(remainingMs(deadline), remainingMs(nextSend));
            const int ready = ::poll(&descriptor, 1, std::max(wait, 1));
            // An interrupting signal is no failure: the loop goes on and works out the wait anew.
            // Any other poll error ends the exchange as if nothing had come.
            if (ready < 0 && errno != EINTR)
                return boost::none;
            if (ready <= 0)
                continue;

            sockaddr_storage sender{};
            socklen_t senderLength = sizeof(sender);
            const ssize_t size = ::recvfrom(m_fd->get(), buffer.data(), buffer.size(), 0,
                reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (size <= 0)
                continue;
            Answer answer;
            // One socket serves several exchanges in turn, so a late answer to an earlier request
            // may still arrive. Its transaction id differs and it is dropped here.
            if (!stun::MessageParser::parseDatagram(buffer.data(), static_cast<std::size_t>(size), &answer.message)
                || answer.message.header.transactionId != request.header.transactionId)
            {
                continue;
            }
            // Separates our own request, returned by a hairpinning NAT with the same transaction
            // id, from an answer to it. Error responses pass as well as successes, so callers
            // check the class or the attribute they need.
            const bool isRequest = answer.message.header.messageClass == stun::MessageClass::request;
            if (isRequest != expectRequest)
                continue;
            answer.from = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&sender), senderLength);
            return answer;
        }
        return boost::none;
    }

private:
    // Null until open() is called, so every other method needs it first.
    std::unique_ptr<FileDescriptor> m_fd;
};

/** The address the system would send from towards `destination`, with port 0. */
boost::optional<SocketAddress> localAddressTowards(const SocketAddress& destination)
{
    // connect() on a UDP socket sends nothing: it only makes the system choose a route and, with
    // it, the source address that getsockname() reads below.
    FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!fd.isValid() || !destination.toSockaddr(&storage, &length)
        || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    {
        return boost::none;
    }
    // getsockname() takes the buffer size through `length`, which still holds the size of the
    // destination address.
    length = sizeof(storage);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return boost::none;
    SocketAddress local = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    // The port belongs to this short-lived socket. With 0 each probe that binds to the result gets
    // a free port of its own.
    local.setPort(0);
    return local;
}

/** A TCP connection made within the deadline; an invalid descriptor and `errorText` otherwise. */
std::unique_ptr<FileDescriptor> connectTcp(
    const SocketAddress& to, Clock::time_point deadline, QString* errorText)
{
    // Non-blocking, so connect() returns at once with EINPROGRESS and poll() can apply the
    // deadline. The descriptor stays in this mode for the caller, which is why sendAll() and
    // receiveSome() handle EAGAIN.
    auto fd = std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!fd->isValid() || !to.toSockaddr(&storage, &length))
    {
        *errorText = QStringLiteral("cannot create a TCP socket: %1").arg(lastErrorText());
        // The pointer is never null, also on failure; callers test isValid() on what it holds.
        return std::make_unique<FileDescriptor>();
    }
    if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS)
    {
        *errorText = QStringLiteral("connect: %1").arg(lastErrorText());
        return std::make_unique<FileDescriptor>();
    }
    pollfd descriptor{fd->get(), POLLOUT, 0};
    const int ready = ::poll(&descriptor, 1, remainingMs(deadline));
    int error = 0;
    socklen_t errorLength = sizeof(error);
    if (ready <= 0)
    {
        *errorText = QStringLiteral("no TCP connection within the time-out");
        return std::make_unique<FileDescriptor>();
    }
    // A socket becomes ready both when the connection is made and when it is refused. SO_ERROR
    // tells the two apart: 0 for success, otherwise the error that connect() could not report at
    // once.
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0)
    {
        *errorText = QStringLiteral("connect: %1").arg(SystemError::toString(error));
        return std::make_unique<FileDescriptor>();
    }
    return fd;
}

// Sends everything or returns false. A non-blocking send may take only a part: if 60 of 100 bytes
// go out, the next round starts at offset 60. The deadline is a fixed point in time, so rounds do
// not extend it.
bool sendAll(int fd, const QByteArray& bytes, Clock::time_point deadline)
{
    int offset = 0;
    while (offset < bytes.size())
    {
        pollfd descriptor{fd, POLLOUT, 0};
        if (::poll(&descriptor, 1, remainingMs(deadline)) <= 0)
            return false;
        // MSG_NOSIGNAL makes a connection closed by the peer an ordinary error; otherwise SIGPIPE
        // would by default end the whole program.
        const ssize_t sent = ::send(fd, bytes.constData() + offset,
            static_cast<std::size_t>(bytes.size() - offset), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (sent > 0)
            offset += static_cast<int>(sent);
    }
    return true;
}

/** Reads some bytes before the deadline; 0 on close, -1 on error or time-out. */
ssize_t receiveSome(int fd, char* buffer, std::size_t size, Clock::time_point deadline)
{
    // Goes round again only when recv() had nothing to read after all or was interrupted, and then
    // with what is left of the same deadline.
    for (;;)
    {
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, remainingMs(deadline)) <= 0)
            return -1;
        const ssize_t received = ::recv(fd, buffer, size, 0);
        if (received >= 0 || (errno != EAGAIN && errno != EINTR))
            return received;
    }
}

// One deadline covers connecting, sending and reading. The mapped address found here belongs to
// this TCP connection and plays no part in the NAT type, which rests on UDP alone.
void tcpBinding(DoctorReport* report)
{
    const auto deadline = Clock::now() + report->options.timeout;
    auto fd = connectTcp(report->options.mediator, deadline, &report->tcpError);
    if (!fd->isValid())
        return;
    const stun::Message request = bindingRequest();
    if (!sendAll(fd->get(), request.serialize(), deadline))
    {
        report->tcpError = QStringLiteral("cannot send the request");
        return;
    }
    stun::MessageParser parser;
    stun::Message answer;
    // The parser fills `answer` piece by piece, possibly over several reads, so both are declared
    // outside the loop.
    parser.setMessage(&answer);
    char buffer[4096];
    while (Clock::now() < deadline)
    {
        const ssize_t received = receiveSome(fd->get(), buffer, sizeof(buffer), deadline);
        if (received <= 0)
            break;
        std::size_t offset = 0;
        // TCP keeps no message borders: a read may end in the middle of a message or hold more
        // than one. `consumed` says how far the parser got, and the rest is given to it again.
        while (offset < static_cast<std::size_t>(received))
        {
            std::size_t consumed = 0;
            // fromRawData() wraps the buffer without a copy, so the view holds only until the next
            // read overwrites it.
            const auto state = parser.parse(
                QByteArray::fromRawData(buffer + offset, static_cast<int>(received - offset)), &consumed);
            offset += consumed;
            if (state == utils::ParserState::failed)
            {
                report->tcpError = QStringLiteral("not a STUN answer: %1").arg(parser.errorText());
                return;
            }
            if (state == utils::ParserState::done && answer.header.transactionId == request.header.transactionId)
            {
                if (const auto* mapped = answer.getAttribute<stun::attrs::XorMappedAddress>())
                    report->tcpMappedAddress = mapped->address();
                else
                    report->tcpError = QStringLiteral("the answer has no XOR-MAPPED-ADDRESS");
                return;
            }
            // No progress means that more bytes are needed; without this exit the loop would offer
            // the same bytes for ever.
            if (consumed == 0)
                break;
        }
    }
    report->tcpError = QStringLiteral("no answer within %1 ms").arg(report->options.timeout.count());
}

// Only the status line is read, and any numeric status counts as reachable: a 404 also shows that
// an HTTP server answers at this endpoint. The status is stored for the reader to judge.
void httpReachability(DoctorReport* report)
{
    const auto deadline = Clock::now() + report->options.timeout;
    auto fd = connectTcp(report->options.http, deadline, &report->httpError);
    if (!fd->isValid())
        return;
    const QByteArray request = "GET /mediator/statistics/listening_peers HTTP/1.1\r\nHost: "
        + report->options.http.toString().toUtf8() + "\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd->get(), request, deadline))
    {
        report->httpError = QStringLiteral("cannot send the request");
        return;
    }
    QByteArray head;
    char buffer[1024];
    // Reads until the first line is complete or the limit is reached. The limit is tested before
    // each read of up to 1024 bytes, so `head` may grow to 4095 + 1024 = 5119 bytes.
    while (!head.contains("\r\n") && static_cast<std::size_t>(head.size()) < kMaxStatusLineSize)
    {
        const ssize_t received = receiveSome(fd->get(), buffer, sizeof(buffer), deadline);
        if (received <= 0)
        {
            // 0 means that the peer closed the connection before a full line came; a negative
            // value covers time-out and read error alike.
            report->httpError = received == 0
                ? QStringLiteral("closed without an answer")
                : QStringLiteral("no answer within %1 ms").arg(report->options.timeout.count());
            return;
        }
        head.append(buffer, static_cast<int>(received));
    }
    // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK", which gives status 200. split()
    // returns at least one part even for an empty line, so front() below is valid.
    const QList<QByteArray> parts = head.left(head.indexOf("\r\n")).split(' ');
    bool isNumber = false;
    const int status = parts.size() >= 2 ? parts[1].toInt(&isNumber) : 0;
    if (!parts.front().startsWith("HTTP/") || !isNumber)
    {
        report->httpError = QStringLiteral("the answer is not HTTP");
        return;
    }
    report->httpReachable = true;
    report->httpStatus = status;
}

// Compares the mapped addresses that different destinations see. All requests must leave from the
// socket of the first binding, as another local port would get another mapping and the comparison
// would mean nothing. The caller makes sure that udpMappedAddress is set. Early returns without a
// mapping leave it unknown and give the reason in mappingDetails.
void mappingTests(DoctorReport* report, UdpProbe* probe)
{
    const milliseconds timeout = report->options.timeout;
    // Settled without further traffic and before the second address is looked at, so it also works
    // with a mediator that has only one.
    if (*report->udpMappedAddress == report->localAddress)
    {
        report->mapping = MappingBehaviour::noNat;
        report->mappingDetails = QStringLiteral("the mapped address is the local one");
        return;
    }
    if (!report->otherAddress)
    {
        report->mappingDetails = QStringLiteral("the mediator offers no second address");
        return;
    }

    // Changes only the IP address against the first request and keeps its port, so a different
    // mapping can be put down to the address alone.
    const SocketAddress otherIpSamePort(report->otherAddress->address(), report->options.mediator.port());
    const auto second = probe->exchange(otherIpSamePort, bindingRequest(), timeout);
    // The pointer leads into the message held by `second`, which has to outlive it. It is null
    // both when no answer came and when the answer lacks the attribute.
    const auto* secondMapped = second ? second->message.getAttribute<stun::attrs::XorMappedAddress>() : nullptr;
    if (!secondMapped)
    {
        report->mappingDetails = QStringLiteral("no answer from %1").arg(otherIpSamePort.toString());
        return;
    }
    if (secondMapped->address() == *report->udpMappedAddress)
    {
        report->mapping = MappingBehaviour::endpointIndependent;
        report->mappingDetails = QStringLiteral("%1 towards %2 and %3").arg(
            report->udpMappedAddress->toString(), report->options.mediator.toString(), otherIpSamePort.toString());
        return;
    }

    // Differs from the second request in the port only, which separates the two remaining
    // behaviours.
    const auto third = probe->exchange(*report->otherAddress, bindingRequest(), timeout);
    const auto* thirdMapped = third ? third->message.getAttribute<stun::attrs::XorMappedAddress>() : nullptr;
    if (!thirdMapped)
    {
        report->mappingDetails = QStringLiteral("no answer from %1").arg(report->otherAddress->toString());
        return;
    }
    // With mapped ports 5000, 5001 and 5001 in the three answers the mapping depends on the
    // address; with 5000, 5001 and 5002 it depends on the port too.
    report->mapping = thirdMapped->address() == secondMapped->address()
        ? MappingBehaviour::addressDependent
        : MappingBehaviour::addressAndPortDependent;
    report->mappingDetails = QStringLiteral("%1 towards %2, %3 towards %4, %5 towards %6").arg(
        report->udpMappedAddress->toString(), report->options.mediator.toString(),
        secondMapped->address().toString(), otherIpSamePort.toString(),
        thirdMapped->address().toString(), report->otherAddress->toString());
}

/** On a socket of its own that has talked to the primary address only (RFC 5780, section 4.4). */
void filteringTests(DoctorReport* report, const SocketAddress& local)
{
    if (!report->otherAddress)
    {
        report->filteringDetails = QStringLiteral("the mediator offers no second address");
        return;
    }
    // The socket of the mapping tests may already have sent to the second address, and a NAT would
    // then let its answers in. `local` has port 0, so this one gets a new port and with it a new
    // mapping.
    UdpProbe probe;
    QString errorText;
    if (!probe.open(local, &errorText))
    {
        report->filteringDetails = errorText;
        return;
    }
    const milliseconds timeout = report->options.timeout;
    // Opens the mapping towards the primary address and shows that answers get through at all.
    // Only after that can silence in the next steps be read as filtering.
    if (!probe.exchange(report->options.mediator, bindingRequest(), timeout))
    {
        report->filteringDetails = QStringLiteral("no answer from %1").arg(report->options.mediator.toString());
        return;
    }
    // Asks for an answer from the other address and port. The class is checked because a server
    // may refuse with an error response, which proves nothing about filtering. When the answer is
    // filtered, this step takes the full time-out.
    const auto fromOther = probe.exchange(report->options.mediator, bindingRequest(true, true), timeout);
    if (fromOther && fromOther->message.header.messageClass == stun::MessageClass::successResponse)
    {
        report->filtering = FilteringBehaviour::endpointIndependent;
        report->filteringDetails = QStringLiteral("an answer from %1 came in").arg(fromOther->from.toString());
        return;
    }
    // Same address, other port: the weaker demand is tried only after the stronger one failed, so
    // success here means that the filter looks at the address alone.
    const auto fromOtherPort = probe.exchange(report->options.mediator, bindingRequest(false, true), timeout);
    if (fromOtherPort && fromOtherPort->message.header.messageClass == stun::MessageClass::successResponse)
    {
        report->filtering = FilteringBehaviour::addressDependent;
        report->filteringDetails = QStringLiteral("only an answer from another port (%1) came in")
            .arg(fromOtherPort->from.toString());
        return;
    }
    report->filtering = FilteringBehaviour::addressAndPortDependent;
    report->filteringDetails = QStringLiteral("no answer from another address, nor from another port");
}

// Uses the probe of the first binding, since the mapped address leads back to that socket only.
// Without a NAT the result stays unset, which differs from false: false means that the request was
// sent and did not return before the time-out.
void hairpinningTest(DoctorReport* report, UdpProbe* probe)
{
    if (report->mapping == MappingBehaviour::noNat || !report->udpMappedAddress)
        return;
    // A request sent to our own mapping comes back to this socket when the NAT hairpins.
    report->hairpinning = probe->exchange(
        *report->udpMappedAddress, bindingRequest(), report->options.timeout, /*expectRequest*/ true).has_value();
}

QString optionalText(const boost::optional<SocketAddress>& address)
{
    return address ? address->toString() : QStringLiteral("none");
}

// Writes an explicit null instead of dropping the key, so readers of the JSON find the same keys
// whatever the outcome.
QJsonValue optionalJson(const boost::optional<SocketAddress>& address)
{
    return address ? QJsonValue(address->toString()) : QJsonValue(QJsonValue::Null);
}

QString mark(bool ok)
{
    return ok ? QStringLiteral("[ ok ]") : QStringLiteral("[fail]");
}

// Wording for the text report; the JSON takes its names from toString(). There is no default
// label, so compilers that check switches over enums can point out a new value left unhandled
// here.
QString phrase(MappingBehaviour behaviour)
{
    switch (behaviour)
    {
        case MappingBehaviour::unknown: return QStringLiteral("unknown");
        case MappingBehaviour::noNat: return QStringLiteral("no NAT");
        case MappingBehaviour::endpointIndependent: return QStringLiteral("endpoint-independent");
        case MappingBehaviour::addressDependent: return QStringLiteral("address-dependent");
        case MappingBehaviour::addressAndPortDependent: return QStringLiteral("address-and-port-dependent");
    }
    return QString();
}

QString phrase(FilteringBehaviour behaviour)
{
    switch (behaviour)
    {
        case FilteringBehaviour::unknown: return QStringLiteral("unknown");
        case FilteringBehaviour::endpointIndependent: return QStringLiteral("endpoint-independent");
        case FilteringBehaviour::addressDependent: return QStringLiteral("address-dependent");
        case FilteringBehaviour::addressAndPortDependent: return QStringLiteral("address-and-port-dependent");
    }
    return QString();
}

} // namespace

// These names are part of the JSON output and the tests compare against them, so changing one
// changes what readers of the report have to expect.
QString toString(MappingBehaviour behaviour)
{
    switch (behaviour)
    {
        case MappingBehaviour::unknown: return QStringLiteral("unknown");
        case MappingBehaviour::noNat: return QStringLiteral("noNat");
        case MappingBehaviour::endpointIndependent: return QStringLiteral("endpointIndependent");
        case MappingBehaviour::addressDependent: return QStringLiteral("addressDependent");
        case MappingBehaviour::addressAndPortDependent: return QStringLiteral("addressAndPortDependent");
    }
    return QStringLiteral("unknown");
}

QString toString(FilteringBehaviour behaviour)
{
    switch (behaviour)
    {
        case FilteringBehaviour::unknown: return QStringLiteral("unknown");
        case FilteringBehaviour::endpointIndependent: return QStringLiteral("endpointIndependent");
        case FilteringBehaviour::addressDependent: return QStringLiteral("addressDependent");
        case FilteringBehaviour::addressAndPortDependent: return QStringLiteral("addressAndPortDependent");
    }
    return QStringLiteral("unknown");
}

// Combines both behaviours into one name. For example, an endpoint-independent mapping with
// address-dependent filtering gives "restrictedCone". An unknown part makes the result unknown,
// except where the mapping alone decides.
QString DoctorReport::natType() const
{
    switch (mapping)
    {
        case MappingBehaviour::noNat:
            // Without a NAT the filtering alone separates an open host from one behind a firewall,
            // so no answer about it means no verdict.
            if (filtering == FilteringBehaviour::unknown)
                return QStringLiteral("unknown");
            return filtering == FilteringBehaviour::endpointIndependent
                ? QStringLiteral("open") : QStringLiteral("firewall");
        case MappingBehaviour::endpointIndependent:
            switch (filtering)
            {
                case FilteringBehaviour::endpointIndependent: return QStringLiteral("fullCone");
                case FilteringBehaviour::addressDependent: return QStringLiteral("restrictedCone");
                case FilteringBehaviour::addressAndPortDependent: return QStringLiteral("portRestrictedCone");
                case FilteringBehaviour::unknown: return QStringLiteral("unknown");
            }
            return QStringLiteral("unknown");
        // A mapping that changes with the destination is symmetric whatever the filtering, even
        // when that is unknown.
        case MappingBehaviour::addressDependent:
        case MappingBehaviour::addressAndPortDependent:
            return QStringLiteral("symmetric");
        case MappingBehaviour::unknown:
            return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

// One line per finding, in a fixed order and also for failed probes, with the verdict last. The
// text has no line break at its end.
QString DoctorReport::toText() const
{
    QStringList lines;
    lines << QStringLiteral("mediator %1, probes from %2")
        .arg(options.mediator.toString(), localAddress.toString());
    if (udpMappedAddress)
    {
        lines << QStringLiteral("%1 UDP binding: mapped %2, response origin %3, other address %4")
            .arg(mark(true), udpMappedAddress->toString(), optionalText(responseOrigin), optionalText(otherAddress));
    }
    else
    {
        lines << QStringLiteral("%1 UDP binding: %2").arg(mark(false), udpError);
    }
    lines << (tcpMappedAddress
        ? QStringLiteral("%1 TCP binding: mapped %2").arg(mark(true), tcpMappedAddress->toString())
        : QStringLiteral("%1 TCP binding: %2").arg(mark(false), tcpError));
    lines << QStringLiteral("%1 NAT mapping: %2 (%3)")
        .arg(mark(mapping != MappingBehaviour::unknown), phrase(mapping), mappingDetails);
    lines << QStringLiteral("%1 NAT filtering: %2 (%3)")
        .arg(mark(filtering != FilteringBehaviour::unknown), phrase(filtering), filteringDetails);
    // Marked ok in all three cases, as none of them is a failed probe. The first test asks whether
    // there is a result at all, the second reads its value.
    lines << QStringLiteral("[ ok ] hairpinning: %1").arg(
        !hairpinning ? QStringLiteral("not testable") : *hairpinning ? QStringLiteral("yes") : QStringLiteral("no"));
    lines << (httpReachable
        ? QStringLiteral("%1 HTTP %2: reachable (HTTP %3)").arg(mark(true), options.http.toString()).arg(httpStatus)
        : QStringLiteral("%1 HTTP %2: %3").arg(mark(false), options.http.toString(), httpError));

    const QString type = natType();
    QString verdict;
    // The order of the branches counts: "fullCone" also ends in "Cone" and has to be taken here,
    // which leaves restrictedCone and portRestrictedCone for the next branch.
    if (type == QLatin1String("open") || type == QLatin1String("fullCone"))
        verdict = QStringLiteral("peers anywhere can reach this host directly over UDP");
    else if (type == QLatin1String("firewall") || type.endsWith(QLatin1String("Cone")))
        verdict = QStringLiteral("direct UDP connections work when both peers send (hole punching)");
    else if (type == QLatin1String("symmetric"))
        verdict = QStringLiteral("each destination gets its own mapping: hole punching fails against another NAT");
    else
        verdict = QStringLiteral("not enough answers to tell");
    lines << QStringLiteral("NAT type: %1 - %2").arg(type, verdict);
    return lines.join(QLatin1Char('\n'));
}

// "error" appears in a section only when its probe failed, and "status" only when HTTP was
// reachable, so their presence carries meaning too. The addresses and the hairpinning result are
// written as null when unknown.
QJsonObject DoctorReport::toJson() const
{
    QJsonObject udp{
        {QStringLiteral("mappedAddress"), optionalJson(udpMappedAddress)},
        {QStringLiteral("responseOrigin"), optionalJson(responseOrigin)},
        {QStringLiteral("otherAddress"), optionalJson(otherAddress)},
    };
    if (!udpMappedAddress)
        udp.insert(QStringLiteral("error"), udpError);
    QJsonObject tcp{{QStringLiteral("mappedAddress"), optionalJson(tcpMappedAddress)}};
    if (!tcpMappedAddress)
        tcp.insert(QStringLiteral("error"), tcpError);
    QJsonObject http{
        {QStringLiteral("endpoint"), options.http.toString()},
        {QStringLiteral("reachable"), httpReachable},
    };
    if (httpReachable)
        http.insert(QStringLiteral("status"), httpStatus);
    else
        http.insert(QStringLiteral("error"), httpError);
    return QJsonObject{
        {QStringLiteral("mediator"), options.mediator.toString()},
        {QStringLiteral("localAddress"), localAddress.toString()},
        {QStringLiteral("udp"), udp},
        {QStringLiteral("tcp"), tcp},
        {QStringLiteral("mapping"), toString(mapping)},
        {QStringLiteral("mappingDetails"), mappingDetails},
        {QStringLiteral("filtering"), toString(filtering)},
        {QStringLiteral("filteringDetails"), filteringDetails},
        {QStringLiteral("hairpinning"), hairpinning ? QJsonValue(*hairpinning) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("http"), http},
        {QStringLiteral("natType"), natType()},
    };
}

// Failures are recorded in the report and do not stop the remaining probes, with one exception:
// without a route to the mediator nothing else is tried.
DoctorReport runDoctor(const DoctorOptions& options)
{
    DoctorReport report;
    report.options = options;

    const boost::optional<SocketAddress> local = localAddressTowards(options.mediator);
    if (!local)
    {
        // All three errors get the same text, so each section of the report can explain itself.
        report.udpError = QStringLiteral("no route to %1: %2").arg(options.mediator.toString(), lastErrorText());
        report.tcpError = report.udpError;
        report.httpError = report.udpError;
        return report;
    }

    UdpProbe probe;
    // open() writes its reason straight into udpError. TCP and HTTP are still tried after a
    // failure here.
    if (probe.open(*local, &report.udpError))
    {
        // Has to be read from the socket: `local` has port 0 and could never equal a mapped
        // address, so mappingTests() would not recognise a host without a NAT.
        report.localAddress = probe.localAddress();
        const auto answer = probe.exchange(options.mediator, bindingRequest(), options.timeout);
        const auto* mapped = answer ? answer->message.getAttribute<stun::attrs::XorMappedAddress>() : nullptr;
        if (!answer)
        {
            report.udpError = QStringLiteral("no answer within %1 ms").arg(options.timeout.count());
        }
        else if (!mapped)
        {
            report.udpError = QStringLiteral("the answer has no XOR-MAPPED-ADDRESS");
        }
        else
        {
            // The origin and the second address are optional. When the second one is missing,
            // filtering stays unknown, and so does the mapping unless there is no NAT.
            report.udpMappedAddress = mapped->address();
            if (const auto* origin = answer->message.getAttribute<stun::attrs::ResponseOrigin>())
                report.responseOrigin = origin->address();
            if (const auto* other = answer->message.getAttribute<stun::attrs::OtherAddress>())
                report.otherAddress = other->address();
        }
    }

    tcpBinding(&report);
    if (report.udpMappedAddress)
    {
        // mappingTests() goes before hairpinningTest(), which reads the mapping it found. Both
        // share the probe whose mapped address is in the report, while filteringTests() gets only
        // the local address and opens its own socket.
        mappingTests(&report, &probe);
        filteringTests(&report, *local);
        hairpinningTest(&report, &probe);
    }
    else
    {
        report.mappingDetails = report.filteringDetails = QStringLiteral("no UDP answer");
    }
    // Runs whatever the UDP and TCP probes found, as the HTTP endpoint is a separate option.
    httpReachability(&report);
    return report;
}

} // namespace vela::tools
