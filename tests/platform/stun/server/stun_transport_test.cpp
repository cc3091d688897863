/*
 * Runs STUN servers on loopback sockets and checks what clients get back over TCP, UDP and an HTTP
 * tunnel. A server hands requests to a MessageDispatcher, which answers Binding requests itself
 * and passes kTestMethod requests to the handler that a test or fixture registered. Handlers are
 * registered before the server starts listening. Processor keeps the connections it saw, so that
 * tests can send on them later or from other threads. The tests of stream limits run once per
 * transport and use log lines and counters to see what the server did inside.
 */
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/release_on_its_thread.h"
#include "network/connection_server/multi_address_server.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/attrs/xor_mapped_address.h"
#include "platform/stun/message_dispatcher.h"
#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"
#include "platform/stun/server/socket_server.h"
#include "platform/stun/server/stun_over_http_server.h"
#include "platform/stun/server/udp_server.h"
#include "stun_test_client.h"
#include "tests/support/log_capture.h"

namespace vela::stun::test {

namespace {

using network::server::test::TestClient;

// A generous limit for waiting on futures: it is reached only when something is broken, so it does
// not slow down a passing run.
constexpr auto kWait = std::chrono::seconds(20);
/** A method of the mediator's range, answered by the test's processor. */
constexpr int kTestMethod = 0x50;

/** What the processor saw of the connection a request came over. */
struct Seen
{
    network::TransportProtocol transport = network::TransportProtocol::udp;
    SocketAddress source;
};

/** Echoes kTestMethod requests, from another thread when asked to (attribute-free requests). */
class Processor
{
public:
    // The registered handler uses this object, so the Processor has to live as long as kTestMethod
    // requests can still come in.
    explicit Processor(MessageDispatcher* dispatcher, bool answerFromOtherThread = false)
    {
        dispatcher->registerRequestProcessor(kTestMethod,
            [this, answerFromOtherThread](std::shared_ptr<AbstractServerConnection> connection, Message request)
            {
                {
                    // Recorded before the answer is sent: a client that has its answer can rely on
                    // seen() and lastConnection() to include that request. The inner block
                    // releases the lock before anything is sent.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_seen.push_back({connection->transportProtocol(), connection->getSourceAddress()});
                    m_connections.push_back(connection);
                }
                // The answer repeats the request's transaction id, by which the tests match the
                // two.
                Message response(Header(MessageClass::successResponse, kTestMethod, request.header.transactionId));
                if (!answerFromOtherThread)
                {
                    connection->sendMessage(std::move(response));
                    return;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                // The thread holds its own shared pointer, so the connection object stays alive
                // until the answer is handed over. The lambda is mutable because it moves its
                // captured response out.
                m_threads.emplace_back(
                    [connection, response = std::move(response)]() mutable
                    {
                        connection->sendMessage(std::move(response));
                    });
            });
    }

    // Destroying a std::thread that is still joinable would end the program, so the answering
    // threads are waited for here.
    ~Processor()
    {
        for (auto& thread: m_threads)
            thread.join();
    }

    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    // Null until a request has been seen. The pointer returned keeps the connection object alive,
    // even after the server is gone.
    std::shared_ptr<AbstractServerConnection> lastConnection()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.empty() ? nullptr : m_connections.back();
    }

    // Drops the references kept here, so that a test's own pointer can be the last one when it is
    // passed to releaseOnItsThread.
    void forgetConnections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.clear();
    }

private:
    // Guards the records, which the handler writes while the test's thread reads them.
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::vector<std::shared_ptr<AbstractServerConnection>> m_connections;
    std::vector<std::thread> m_threads;
};

Message testRequest()
{
    return Message(Header(MessageClass::request, kTestMethod));
}

class StunTcpServer: public ::testing::Test
{
protected:
    // Called by each test after its Processor is in place, so the handler is there before the
    // client connects. A failed ASSERT in here leaves only this method, not the test that called
    // it.
    void start(boost::optional<std::chrono::milliseconds> inactivityTimeout = boost::none)
    {
        m_server = std::make_unique<SocketServer>(&m_dispatcher, false, network::NatTraversalSupport::disabled);
        m_server->setConnectionInactivityTimeout(inactivityTimeout);
        ASSERT_TRUE(m_server->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_server->listen(16));
        ASSERT_TRUE(m_client.connect(m_server->getLocalAddress()));
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // client goes before the server, and the server before the dispatcher it points to.
    MessageDispatcher m_dispatcher;
    std::unique_ptr<SocketServer> m_server;
    TestClient m_client;
};

} // namespace

TEST_F(StunTcpServer, binding_request_is_answered_with_mapped_address)
{
    start();
    const Message request = bindingRequest();
    ASSERT_TRUE(m_client.send(request.serialize()));
    auto response = readMessage(&m_client);
    ASSERT_TRUE(response);
    EXPECT_EQ(MessageClass::successResponse, response->header.messageClass);
    EXPECT_EQ(request.header.transactionId, response->header.transactionId);
    const auto* mapped = response->getAttribute<attrs::XorMappedAddress>();
    ASSERT_NE(nullptr, mapped);
    // The client's address as the server saw it.
    TestClient probe;
    EXPECT_EQ(HostAddress::localhost, mapped->address().address());
    // The system picked the client's port, so it is only checked not to be zero.
    EXPECT_NE(0, mapped->address().port());
}

TEST_F(StunTcpServer, messages_in_one_write_and_split_messages_are_answered_in_order)
{
    Processor processor(&m_dispatcher);
    start();
    const Message first = testRequest();
    const Message second = testRequest();
    const Message third = testRequest();
    const QByteArray thirdBytes = third.serialize();
    // The cut after 7 bytes falls inside the third message's 20-byte header. The server has to
    // keep this piece until the rest arrives, while the two whole messages in front of it can be
    // answered.
    ASSERT_TRUE(m_client.send(first.serialize() + second.serialize() + thirdBytes.left(7)));
    ASSERT_TRUE(m_client.send(thirdBytes.mid(7)));
    for (const Message* request: {&first, &second, &third})
    {
        auto response = readMessage(&m_client);
        ASSERT_TRUE(response);
        EXPECT_EQ(request->header.transactionId, response->header.transactionId);
    }
    const auto seen = processor.seen();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(network::TransportProtocol::tcp, seen[0].transport);
    EXPECT_EQ(HostAddress::localhost, seen[0].source.address());
}

TEST_F(StunTcpServer, invalid_message_fails_alone_and_the_messages_behind_it_are_answered)
{
    Processor processor(&m_dispatcher);
    start();
    vela::test::LogCapture log(utils::log::Level::debug);
    // A well-framed message (a valid header, length 8) whose one attribute claims 100 bytes.
    QByteArray bad = QByteArray::fromHex("00010008" "2112a442") + QByteArray(12, '\x01');
    // The attribute's head gives length 0x64 (100), but only the 4 bytes "abcd" follow. Head and
    // value make up the 8 bytes that the header announces, so the server still knows where the
    // next message starts.
    bad += QByteArray::fromHex("80220064") + QByteArray("abcd");
    const Message first = testRequest();
    const Message second = testRequest();
    ASSERT_TRUE(m_client.send(bad + first.serialize() + second.serialize()));
    for (const Message* request: {&first, &second})
    {
        auto response = readMessage(&m_client);
        ASSERT_TRUE(response);
        EXPECT_EQ(request->header.transactionId, response->header.transactionId);
    }
    EXPECT_TRUE(log.contains("Dropped an invalid STUN message"));
    // The processor saw the two good requests only; the bad one was dropped before it could be
    // dispatched.
    EXPECT_EQ(2u, processor.seen().size());
}

TEST_F(StunTcpServer, answers_from_other_threads_are_delivered)
{
    Processor processor(&m_dispatcher, /*answerFromOtherThread*/ true);
    start();
    std::vector<QByteArray> ids;
    QByteArray bytes;
    for (int i = 0; i < 3; ++i)
    {
        const Message request = testRequest();
        ids.push_back(request.header.transactionId);
        bytes += request.serialize();
    }
    ASSERT_TRUE(m_client.send(bytes));
    std::vector<QByteArray> answered;
    for (int i = 0; i < 3; ++i)
    {
        auto response = readMessage(&m_client);
        ASSERT_TRUE(response);
        answered.push_back(response->header.transactionId);
    }
    // Each answer comes from a thread of its own, so their order is not fixed. Sorting both lists
    // checks that each request was answered once without asking for an order.
    std::sort(ids.begin(), ids.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(ids, answered);
}

TEST_F(StunTcpServer, encoded_messages_from_another_thread_go_out_in_order_with_the_others)
{
    Processor processor(&m_dispatcher);
    start();
    const Message request = testRequest();
    // One exchange comes first because the server's connection object can only be had from a
    // request that the processor has seen.
    ASSERT_TRUE(m_client.send(request.serialize()));
    ASSERT_TRUE(readMessage(&m_client));
    const auto connection = processor.lastConnection();
    ASSERT_NE(nullptr, connection);

    // An indication with a value larger than a send chunk, so that its bytes span chunks.
    Message large(Header(MessageClass::indication, kTestMethod));
    large.newAttribute<attrs::Unknown>(0x8101, QByteArray(40000, 'v'));
    // The message is encoded once, and the transaction id is given separately at each send. That
    // is why sendEncoded takes an id beside the encoded bytes.
    const auto encodedLarge = EncodedMessage::encode(large);
    const Message small(Header(MessageClass::indication, kTestMethod));
    const auto encodedSmall = EncodedMessage::encode(small);
    ASSERT_TRUE(encodedLarge && encodedSmall);
    const QByteArray ids[] = {QByteArray(12, '\x01'), QByteArray(12, '\x02'), QByteArray(12, '\x03'), QByteArray(12, '\x04')};

    // One thread makes all four sends, taking turns between sendMessage and sendEncoded, so their
    // order is well defined. If the two ways out used separate queues, the ids read below could
    // come in another order.
    std::thread other(
        [&]()
        {
            Message first(Header(MessageClass::indication, kTestMethod, ids[0]));
            connection->sendMessage(std::move(first));
            EXPECT_TRUE(connection->sendEncoded(*encodedLarge, ids[1]));
            Message third(Header(MessageClass::indication, kTestMethod, ids[2]));
            connection->sendMessage(std::move(third));
            EXPECT_TRUE(connection->sendEncoded(*encodedSmall, ids[3]));
        });
    other.join();

    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        auto message = readMessage(&m_client);
        ASSERT_TRUE(message);
        EXPECT_EQ(ids[i], message->header.transactionId);
        // Only the second message carries the 40000 bytes. Finding them whole there, and no such
        // attribute in the others, shows that the chunks of one message did not mix with its
        // neighbours.
        const auto* value = message->getAttribute<attrs::Unknown>(0x8101);
        if (i == 1)
        {
            ASSERT_NE(nullptr, value);
            EXPECT_EQ(QByteArray(40000, 'v'), value->rawValue());
        }
        else
        {
            EXPECT_EQ(nullptr, value);
        }
    }
}

TEST_F(StunTcpServer, stream_that_cannot_be_framed_is_closed)
{
    start();
    vela::test::LogCapture log(utils::log::Level::debug);
    // These 20 bytes fill a header, but its first two bits are not zero and the magic cookie is
    // wrong. Its length cannot be relied on to find the next message, so the connection is closed,
    // unlike after a bad attribute in a well-framed message.
    ASSERT_TRUE(m_client.send(QByteArray(20, '\x7f')));
    EXPECT_TRUE(m_client.waitForClose());
    EXPECT_TRUE(log.waitFor("the stream can no longer be framed"));
}

TEST_F(StunTcpServer, inactive_connection_is_closed)
{
    start(std::chrono::milliseconds(200));
    ASSERT_TRUE(m_client.send(bindingRequest().serialize()));
    // The answer shows that the connection worked, so the close that follows comes from the 200 ms
    // of silence and not from a failed start.
    ASSERT_TRUE(readMessage(&m_client));
    EXPECT_TRUE(m_client.waitForClose());
}

TEST_F(StunTcpServer, close_handlers_run_once_also_when_added_after_close)
{
    Processor processor(&m_dispatcher);
    start();
    ASSERT_TRUE(m_client.send(testRequest().serialize()));
    ASSERT_TRUE(readMessage(&m_client));
    auto connection = processor.lastConnection();
    ASSERT_NE(nullptr, connection);
    EXPECT_EQ(m_client.fd() >= 0, true);

    std::promise<void> closed;
    std::atomic<int> calls{0};
    // A promise may be set only once and throws the second time, so only the first call sets it.
    // Further calls still raise the counter, which is checked to be 1 at the end.
    connection->addOnConnectionCloseHandler([&]() { if (++calls == 1) closed.set_value(); });
    m_client.close();
    auto closedFuture = closed.get_future();
    ASSERT_EQ(std::future_status::ready, closedFuture.wait_for(kWait));

    std::promise<void> late;
    // This handler is added after the close has been seen and must still run. It refers to a local
    // promise, so the test waits for it before going on.
    connection->addOnConnectionCloseHandler([&]() { late.set_value(); });
    auto lateFuture = late.get_future();
    ASSERT_EQ(std::future_status::ready, lateFuture.wait_for(kWait));
    EXPECT_EQ(1, calls.load());

    // Sending on a closed connection is dropped quietly.
    connection->sendMessage(Message(Header(MessageClass::indication, kTestMethod)));
    // The processor's reference goes first, then the test's own, so that the last release is the
    // one made through releaseOnItsThread.
    processor.forgetConnections();
    vela::test::releaseOnItsThread(&connection);
}

TEST_F(StunTcpServer, connection_held_elsewhere_outlives_server)
{
    Processor processor(&m_dispatcher);
    start();
    ASSERT_TRUE(m_client.send(testRequest().serialize()));
    ASSERT_TRUE(readMessage(&m_client));
    auto connection = processor.lastConnection();
    processor.forgetConnections();
    // The server is destroyed while the test still holds one of its connections. The peer sees the
    // close, and the object held here must still accept a sendMessage that has nowhere to go.
    m_server.reset();
    EXPECT_TRUE(m_client.waitForClose());
    connection->sendMessage(Message(Header(MessageClass::indication, kTestMethod)));
    vela::test::releaseOnItsThread(&connection);
}

TEST(StunUdpServer, requests_from_many_senders_are_answered_from_the_server_address)
{
    // Declared in this order so that the server is destroyed first, then the processor that the
    // handler points to, and the dispatcher last.
    MessageDispatcher dispatcher;
    Processor processor(&dispatcher, /*answerFromOtherThread*/ false);
    UdpServer server(&dispatcher);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_GE(server.socketCount(), 1u);
    // Read after bind, which is when port 0 has been replaced by a real port.
    const SocketAddress address = server.address();
    ASSERT_NE(0, address.port());
    ASSERT_TRUE(server.listen());

    // Thirty-two clients have thirty-two source ports, so each answer has to carry the port of its
    // own sender. The answers must also come from the server's one address, however many sockets
    // it uses.
    std::list<UdpTestClient> clients(32);
    for (auto& client: clients)
    {
        const Message request = bindingRequest();
        ASSERT_TRUE(client.sendTo(request, address));
        SocketAddress from;
        auto response = client.receive(&from);
        ASSERT_TRUE(response);
        EXPECT_EQ(address, from);
        EXPECT_EQ(request.header.transactionId, response->header.transactionId);
        const auto* mapped = response->getAttribute<attrs::XorMappedAddress>();
        ASSERT_NE(nullptr, mapped);
        EXPECT_EQ(client.localAddress(), mapped->address());
    }

    UdpTestClient client;
    ASSERT_TRUE(client.sendTo(testRequest(), address));
    ASSERT_TRUE(client.receive());
    const auto seen = processor.seen();
    // One entry, although 33 requests were sent: the dispatcher answered the 32 Binding requests
    // without the processor.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(network::TransportProtocol::udp, seen[0].transport);
    EXPECT_EQ(client.localAddress(), seen[0].source);
}

TEST(StunUdpServer, answers_from_other_threads_and_invalid_datagrams_dropped)
{
    MessageDispatcher dispatcher;
    Processor processor(&dispatcher, /*answerFromOtherThread*/ true);
    UdpServer server(&dispatcher);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(server.listen());

    UdpTestClient client;
    // Garbage first: it is dropped, and the request after it is still answered.
    Message garbage;
    // Capturing starts before the garbage is sent, or the line waited for below could be missed.
    vela::test::LogCapture log(utils::log::Level::debug);
    {
        sockaddr_storage storage;
        socklen_t length = 0;
        server.address().toSockaddr(&storage, &length);
        // A plain socket is needed because UdpTestClient::sendTo takes a Message and so cannot
        // send text that is not STUN.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(fd, "not stun at all, not at all", 27, 0, reinterpret_cast<sockaddr*>(&storage), length);
        ::close(fd);
    }
    // Waiting for the log line makes sure that the garbage has been handled before the good
    // request goes out.
    EXPECT_TRUE(log.waitFor("Dropped an invalid STUN datagram"));
    const Message request = testRequest();
    ASSERT_TRUE(client.sendTo(request, server.address()));
    auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(request.header.transactionId, response->header.transactionId);
}

TEST(StunUdpServer, stopped_server_reads_nothing_but_still_sends_late_answers)
{
    MessageDispatcher dispatcher;
    Processor processor(&dispatcher);
    UdpServer server(&dispatcher);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(server.listen());
    // A short time-out, because this test waits it out in full to see that no answer comes. With
    // the default it would take 20 seconds.
    UdpTestClient client(std::chrono::milliseconds(300));
    ASSERT_TRUE(client.sendTo(testRequest(), server.address()));
    ASSERT_TRUE(client.receive());
    auto connection = processor.lastConnection();

    server.stopReceivingMessagesSync();
    ASSERT_TRUE(client.sendTo(bindingRequest(), server.address()));
    EXPECT_FALSE(client.receive()) << "a stopped server answered";
    EXPECT_EQ(1u, processor.seen().size());

    // Kept in a variable so that its transaction id can be compared with the one received. The
    // connection came from the earlier request and still sends to that client.
    const Message late(Header(MessageClass::indication, kTestMethod));
    connection->sendMessage(late);
    auto received = client.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(late.header.transactionId, received->header.transactionId);
}

TEST(StunUdpServer, multi_address_bind_gives_udp_the_same_ports_as_tcp)
{
    MessageDispatcher dispatcher;
    network::server::MultiAddressServer<SocketServer> tcp(&dispatcher, false, network::NatTraversalSupport::disabled);
    network::server::MultiAddressServer<UdpServer> udp(&dispatcher);
    // The system chooses the TCP ports; another program may hold a UDP twin: then both are given
    // up and a new pair is tried, as the mediator does.
    bool bound = false;
    for (int attempt = 0; attempt < 64 && !bound; ++attempt)
    {
        // Gives back the ports of the attempt before; the system then chooses new ones, as port 0
        // is asked for again.
        tcp.clear();
        ASSERT_TRUE(tcp.bind(std::list<SocketAddress>{SocketAddress("127.0.0.1:0"), SocketAddress("127.0.0.1:0")}, true));
        bound = udp.bind(tcp.endpoints(), true, utils::log::Level::debug);
        if (!bound)
        {
            // A port in use is the one failure worth another attempt. With any other error the
            // test ends here instead of trying 64 times.
            ASSERT_EQ(SystemError::addressInUse, udp.lastBindError());
        }
    }
    ASSERT_TRUE(bound);
    EXPECT_EQ(tcp.endpoints(), udp.endpoints());
    EXPECT_NE(tcp.endpoints()[0], tcp.endpoints()[1]);
}

namespace {

enum class StreamTransport { tcp, tunnel };

// Supplies the last part of each test's name. GoogleTest accepts only letters, digits and
// underscores there.
std::string transportName(const ::testing::TestParamInfo<StreamTransport>& info)
{
    return info.param == StreamTransport::tcp ? "tcp" : "tunnel";
}

/** One whole STUN message as it came over the stream; empty when the stream ended first. */
QByteArray readRawMessage(TestClient* client)
{
    // Works like readMessage but returns the bytes unparsed, so that callers get the size on the
    // wire and can count answers cheaply.
    const QByteArray header = client->read(static_cast<int>(kMessageHeaderSize));
    if (header.size() != static_cast<int>(kMessageHeaderSize))
        return QByteArray();
    QString errorText;
    const std::size_t size = MessageParser::messageSizeFromHeader(header.constData(), &errorText);
    // Keeps the unsigned subtraction below from wrapping round when the header is not usable and
    // the size is 0.
    if (size < kMessageHeaderSize)
        return QByteArray();
    const QByteArray rest = client->read(static_cast<int>(size - kMessageHeaderSize));
    if (rest.size() != static_cast<int>(size - kMessageHeaderSize))
        return QByteArray();
    return header + rest;
}

/** A STUN header announcing a message of `totalSize` bytes (header included). */
QByteArray headerOfMessageOfSize(std::size_t totalSize)
{
    // Starts from a real header, so only the length differs from a valid message. For 65536 bytes
    // the body is 65516, written as 0xff 0xec. `totalSize` has to be at least the header's 20
    // bytes.
    QByteArray header = bindingRequest().serialize().left(static_cast<int>(kMessageHeaderSize));
    const std::size_t bodyLength = totalSize - kMessageHeaderSize;
    header[2] = static_cast<char>((bodyLength >> 8) & 0xff);
    header[3] = static_cast<char>(bodyLength & 0xff);
    return header;
}

/** Size of the answer to a kTestMethod request in StunStreamLimits: big, to fill buffers soon. */
constexpr int kBigAnswerValueSize = 16 * 1024;

/**
 * STUN served over a stream, straight over TCP or through the HTTP tunnel, with the limits of
 * the test. Binding requests are answered by the dispatcher, kTestMethod requests with a 16 KiB
 * attribute.
 */
class StunStreamLimits: public ::testing::TestWithParam<StreamTransport>
{
protected:
    StunStreamLimits()
    {
        // A request of 20 bytes brings an answer of 16408 (20 + 4 + 16384), so a client that does
        // not read soon fills the server's queue.
        m_dispatcher.registerRequestProcessor(kTestMethod,
            [](std::shared_ptr<AbstractServerConnection> connection, Message request)
            {
                Message response(Header(
                    MessageClass::successResponse, kTestMethod, request.header.transactionId));
                response.newAttribute<attrs::Unknown>(0x8fff, QByteArray(kBigAnswerValueSize, 'a'));
                connection->sendMessage(std::move(response));
            });
    }

    // Creates one of the two servers by the test's parameter and sets limits and time-out before
    // listening, so that they are in place for the first connection. In the tunnel case both
    // belong to the STUN server behind the HTTP one.
    void start(
        network::server::StreamConnectionLimits limits,
        boost::optional<std::chrono::milliseconds> inactivityTimeout = boost::none)
    {
        if (GetParam() == StreamTransport::tcp)
        {
            m_tcpServer = std::make_unique<SocketServer>(
                &m_dispatcher, false, network::NatTraversalSupport::disabled);
            m_tcpServer->setConnectionInactivityTimeout(inactivityTimeout);
            m_tcpServer->setStreamLimits(limits);
            ASSERT_TRUE(m_tcpServer->bind(SocketAddress::anyPrivateAddress));
            ASSERT_TRUE(m_tcpServer->listen(16));
            m_endpoint = m_tcpServer->getLocalAddress();
            return;
        }
        m_tunnel = std::make_unique<StunOverHttpServer>(&m_dispatcher);
        m_tunnel->setConnectionInactivityTimeout(inactivityTimeout);
        m_tunnel->setStreamLimits(limits);
        // The HTTP dispatcher hands requests for this path to the tunnel server; connect() asks
        // for the same path.
        m_tunnel->setupHttpTunneling(&m_httpDispatcher, "/stun_tunnel");
        m_httpServer = std::make_unique<vela_http::HttpStreamSocketServer>(nullptr, &m_httpDispatcher);
        ASSERT_TRUE(m_httpServer->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_httpServer->listen(16));
        m_endpoint = m_httpServer->getLocalAddress();
    }

    /** Connects `client` (and opens the tunnel). */
    void connect(TestClient* client)
    {
        ASSERT_TRUE(client->connect(m_endpoint));
        if (GetParam() == StreamTransport::tcp)
            return;
        // Asks to switch protocols. After the 101 answer the same connection carries plain STUN,
        // so the tests need not know which transport they run on.
        ASSERT_TRUE(client->send(
            "GET /stun_tunnel HTTP/1.1\r\nHost: m\r\nConnection: Upgrade\r\nUpgrade: "
            + StunOverHttpServer::kStunProtocolName + "\r\nContent-Length: 0\r\n\r\n"));
        ASSERT_TRUE(client->readLine().startsWith("HTTP/1.1 101"));
        // Reads up to the blank line that ends the head, which arrives here as a lone "\r". A
        // wholly empty line means that the stream ended. After the loop the next byte read is the
        // first one of STUN.
        for (QByteArray line = client->readLine(); line != "\r"; line = client->readLine())
            ASSERT_FALSE(line.isEmpty()) << "the head of the answer ended early";
    }

    const network::server::StreamConnectionCounters& counters() const
    {
        // Needs start() to have been called, since it takes the tunnel whenever there is no TCP
        // server.
        return m_tcpServer ? m_tcpServer->connectionCounters() : m_tunnel->connectionCounters();
    }

    MessageDispatcher m_dispatcher;
    vela_http::MessageDispatcher m_httpDispatcher;
    std::unique_ptr<SocketServer> m_tcpServer;
    std::unique_ptr<StunOverHttpServer> m_tunnel; //< destroyed after the HTTP server
    std::unique_ptr<vela_http::HttpStreamSocketServer> m_httpServer;
    SocketAddress m_endpoint;
};

/**
 * Sends kTestMethod requests on its own thread, blocking while the connection is full, until
 * stopped or the connection fails. Counts the requests sent.
 */
class PipeliningSender
{
public:
    explicit PipeliningSender(TestClient* client):
        m_thread(
            [this, client]()
            {
                const QByteArray request = testRequest().serialize();
                // The flag is looked at between sends only. A send blocked on a full connection
                // ends when the peer reads again or the connection fails, and until then
                // stopAndJoin waits.
                while (!m_stop.load())
                {
                    if (!client->send(request))
                        break;
                    ++m_sent;
                }
            })
    {
    }

    ~PipeliningSender() { stopAndJoin(); }

    /** Returns the number of requests sent once the thread has ended. */
    std::uint64_t stopAndJoin()
    {
        m_stop = true;
        // Makes a repeated call harmless: it skips the join and returns the final count again. The
        // destructor relies on this.
        if (m_thread.joinable())
            m_thread.join();
        return m_sent.load();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_sent{0};
    // Declared last, because the thread starts during construction and uses the two members above,
    // which have to be initialized by then.
    std::thread m_thread;
};

} // namespace

TEST_P(StunStreamLimits, peer_that_does_not_read_pauses_reading_and_is_answered_when_it_reads)
{
    constexpr std::size_t kCap = 64 * 1024;
    network::server::StreamConnectionLimits limits;
    // Four answers of 16408 bytes pass this cap: three make 49224 bytes, the fourth 65632, which
    // is over 65536.
    limits.maxQueuedOutgoingBytes = kCap;
    start(limits);
    vela::test::LogCapture log(utils::log::Level::verbose);

    TestClient client;
    connect(&client);
    auto sender = std::make_unique<PipeliningSender>(&client);

    // Answers pile up until the queue is over the cap; then the server reads no more.
    // (It may read again for a while as the peer's socket buffers take some of the answers.)
    ASSERT_TRUE(log.waitFor("stops reading"));
    EXPECT_GE(counters().readPauses.load(), 1u);

    // The sender is blocked, or blocks soon, on a full connection; reading lets it go on and end.
    std::thread stopper([&sender]() { sender->stopAndJoin(); });
    // Kept for its size, which is used below as the allowance over the cap. The other thread is
    // needed because stopAndJoin may wait for a send that goes on only when answers are read here.
    const QByteArray firstAnswer = readRawMessage(&client);
    ASSERT_FALSE(firstAnswer.isEmpty());
    std::uint64_t answered = 1;
    stopper.join();
    // The thread has already ended, so this just returns the count. One answer has been read by
    // now, and the loop below collects the others until there is one for each request.
    const std::uint64_t sent = sender->stopAndJoin();
    while (answered < sent)
    {
        const QByteArray answer = readRawMessage(&client);
        ASSERT_FALSE(answer.isEmpty()) << answered << " of " << sent << " answered";
        ++answered;
    }
    EXPECT_EQ(sent, answered);

    // Never more than one answer over the cap.
    EXPECT_LE(counters().peakQueuedOutgoingBytes.load(), kCap + (std::size_t) firstAnswer.size());
    // The cap decides when reading stops and is not a hard limit, because the answer that crosses
    // it is still queued. The peak therefore lies above 65536 and at most at 65536 + 16408 = 81944
    // bytes.
    EXPECT_GT(counters().peakQueuedOutgoingBytes.load(), kCap);
    EXPECT_TRUE(log.contains("reads again"));

    // The connection serves as before.
    ASSERT_TRUE(client.send(bindingRequest().serialize()));
    EXPECT_FALSE(readRawMessage(&client).isEmpty());
}

TEST_P(StunStreamLimits, peer_that_never_reads_is_closed_when_sending_makes_no_progress)
{
    network::server::StreamConnectionLimits limits;
    limits.maxQueuedOutgoingBytes = 64 * 1024;
    // The inactivity time-out also limits how long a send may go without progress, which is why
    // 300 ms comes back in the log line awaited below.
    start(limits, std::chrono::milliseconds(300));
    vela::test::LogCapture log(utils::log::Level::debug);

    TestClient client;
    connect(&client);
    PipeliningSender sender(&client);

    ASSERT_TRUE(log.waitFor("a send made no progress for 300 ms"));
    EXPECT_EQ(1u, counters().stalledSendCloses.load());
    EXPECT_TRUE(client.waitForClose());
    // Does not hang: the server has closed the connection, so a blocked send fails and the thread
    // leaves its loop.
    sender.stopAndJoin();
}

TEST_P(StunStreamLimits, message_left_incomplete_is_closed_and_one_completed_in_time_stays_open)
{
    network::server::StreamConnectionLimits limits;
    limits.incompleteMessageTimeout = std::chrono::milliseconds(500);
    start(limits);
    vela::test::LogCapture log(utils::log::Level::debug);

    // Each peer sends the first part of a message at once; only the second completes its own.
    struct Peer
    {
        const char* name;
        QByteArray firstPart;
        QByteArray rest; //< sent right after the first part; empty: never
        bool closed;
    };
    const QByteArray binding = bindingRequest().serialize();
    // The first peer sends a header that announces 65536 bytes and then nothing. The second cuts a
    // 20-byte request in the middle of its header, so even an incomplete header is covered.
    Peer peers[] = {
        {"20 bytes of a 65536-byte message", headerOfMessageOfSize(64 * 1024), QByteArray(), true},
        {"a Binding request in two parts", binding.left(10), binding.mid(10), false},
    };
    TestClient clients[std::size(peers)];
    for (std::size_t i = 0; i < std::size(peers); ++i)
    {
        connect(&clients[i]);
        ASSERT_TRUE(clients[i].send(peers[i].firstPart)) << peers[i].name;
    }
    // The rest is sent only after both peers have sent a first part, so the server holds two
    // incomplete messages at the same time.
    for (std::size_t i = 0; i < std::size(peers); ++i)
    {
        if (!peers[i].rest.isEmpty())
        {
            ASSERT_TRUE(clients[i].send(peers[i].rest)) << peers[i].name;
            EXPECT_FALSE(readRawMessage(&clients[i]).isEmpty()) << peers[i].name;
        }
    }

    for (std::size_t i = 0; i < std::size(peers); ++i)
    {
        if (peers[i].closed)
        {
            EXPECT_TRUE(clients[i].waitForClose()) << peers[i].name;
        }
    }
    EXPECT_TRUE(log.contains("a message stayed incomplete for 500 ms"));
    // Exactly one close is counted: finishing the message has to cancel the deadline of the second
    // peer.
    EXPECT_EQ(1u, counters().incompleteMessageCloses.load());

    // The deadline of the closed one has passed: the other, which completed its message in
    // time, is still served.
    for (std::size_t i = 0; i < std::size(peers); ++i)
    {
        if (peers[i].closed)
            continue;
        ASSERT_TRUE(clients[i].send(binding)) << peers[i].name;
        EXPECT_FALSE(readRawMessage(&clients[i]).isEmpty()) << peers[i].name;
    }
}

TEST_P(StunStreamLimits, idle_connection_is_closed_after_its_inactivity_timeout)
{
    // Here the time-out acts on a connection with nothing left to send or complete. In the tunnel
    // case it has to work after the upgrade from HTTP as well.
    start(network::server::StreamConnectionLimits(), std::chrono::milliseconds(300));
    TestClient client;
    connect(&client);
    ASSERT_TRUE(client.send(bindingRequest().serialize()));
    ASSERT_FALSE(readRawMessage(&client).isEmpty());
    EXPECT_TRUE(client.waitForClose());
}

// Runs each TEST_P above twice, once per transport, with "tcp" or "tunnel" at the end of its name.
INSTANTIATE_TEST_SUITE_P(Transports, StunStreamLimits,
    ::testing::Values(StreamTransport::tcp, StreamTransport::tunnel), transportName);

} // namespace vela::stun::test
