/*
 * Checks the UDP STUN client: a normal exchange with a real server, retransmission, timeout,
 * handing over its socket and ignoring foreign senders. Most tests talk to a small fake server
 * that counts the datagrams it gets and answers from a chosen copy on, or never. That server keeps
 * one receive pending at a time and changes its counters on its socket's thread, so they need no
 * lock. Tests learn of progress only through futures, either for the outcome of a request or for a
 * number of copies received.
 */
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "platform/stun/client/udp_client.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"
#include "platform/stun/server/udp_server.h"

namespace vela::stun::test {

namespace {

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kEchoMethod = 0x56;

struct Outcome
{
    SystemError::ErrorCode errorCode = SystemError::noError;
    Message message;
};

// The handler shares ownership of the promise, so it stays valid even if a failed assertion ends
// the test while the request is still open.
std::future<Outcome> sendRequest(UdpClient* client, Message request)
{
    auto promise = std::make_shared<std::promise<Outcome>>();
    client->sendRequest(std::move(request),
        [promise](SystemError::ErrorCode errorCode, Message message)
        {
            promise->set_value({errorCode, std::move(message)});
        });
    return promise->get_future();
}

/**
 * A UDP peer that counts the requests it receives and answers the n-th copy of a request (or none):
 * it stands for a lossy path on which the first copies are lost.
 */
class LossyServer
{
public:
    // With 3, copies 1 and 2 are ignored and every copy from the third on is answered; 0 means
    // never answer. The reserved 65536 bytes are more than a UDP datagram can carry, so none is
    // cut off.
    explicit LossyServer(int answerFromCopy): m_answerFromCopy(answerFromCopy)
    {
        EXPECT_TRUE(m_socket.bind(SocketAddress::anyPrivateAddress));
        m_buffer.reserve(64 * 1024);
        receive();
    }

    // Needed because the buffers are declared after the socket and would be destroyed before it,
    // while a receive may still be writing to them.
    ~LossyServer() { m_socket.pleaseStopSync(); }

    SocketAddress address() const { return m_socket.getLocalAddress(); }

    /** Completes when `count` copies have arrived. */
    std::future<void> waitForCopies(int count)
    {
        std::promise<void> promise;
        auto future = promise.get_future();
        // Moves the work to the socket's thread, where the counters and the waiter are used. There
        // is room for one waiter only, so a new call must not come before the previous future is
        // ready.
        m_socket.dispatch(
            [this, count, promise = std::move(promise)]() mutable
            {
                m_waitedCount = count;
                m_waiter = std::move(promise);
                // The copies may have arrived before anyone asked, and then no further datagram
                // would come to complete the future.
                checkWaiter();
            });
        return future;
    }

private:
    void receive()
    {
        // Empties the buffer for the next datagram but, unlike clear(), keeps the reserved room.
        m_buffer.resize(0);
        m_socket.recvFromAsync(&m_buffer,
            [this](SystemError::ErrorCode errorCode, SocketAddress source, std::size_t)
            {
                // Starting another receive here would keep the socket busy while it is being
                // stopped. Other errors fall through to the next receive, so the server keeps
                // running.
                if (errorCode == SystemError::interrupted)
                    return; //< the server stops
                if (errorCode == SystemError::noError)
                    onDatagram(source);
                // Comes after onDatagram(), which still parses `m_buffer`; the next receive reuses
                // that same buffer.
                receive();
            });
    }

    void onDatagram(const SocketAddress& source)
    {
        Message request;
        if (!MessageParser::parseDatagram(m_buffer, &request))
            return;
        // Counted before the decision to answer, so that copies are seen on a silent server too.
        // The count covers all requests together, so each server should get just one.
        ++m_copies;
        checkWaiter();
        if (m_answerFromCopy == 0 || m_copies < m_answerFromCopy)
            return;
        Message response(Header(MessageClass::successResponse, request.header.method, request.header.transactionId));
        // Serialized into a member because the bytes must outlive this method until the send has
        // completed.
        MessageSerializer::serializeDatagram(response, &m_response);
        m_socket.sendToAsync(m_response, source, [](SystemError::ErrorCode, std::size_t) {});
    }

    void checkWaiter()
    {
        if (m_waitedCount > 0 && m_copies >= m_waitedCount)
        {
            // Reset first so that later copies do not set the same promise again, which would
            // throw.
            m_waitedCount = 0;
            m_waiter.set_value();
        }
    }

    const int m_answerFromCopy;
    network::UdpSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_response;
    int m_copies = 0;
    int m_waitedCount = 0;
    std::promise<void> m_waiter;
};

} // namespace

TEST(UdpClient, request_is_answered_by_a_stun_udp_server)
{
    MessageDispatcher dispatcher;
    dispatcher.registerRequestProcessor(kEchoMethod,
        [](std::shared_ptr<AbstractServerConnection> connection, Message request)
        {
            connection->sendMessage(Message(Header(
                MessageClass::successResponse, kEchoMethod, request.header.transactionId)));
        });
    UdpServer server(&dispatcher);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(server.listen());

    UdpClient client(server.address());
    // The port is already known before anything is sent, so the client binds its socket when it is
    // created.
    EXPECT_NE(0, client.localAddress().port());
    Message request(Header(MessageClass::request, kEchoMethod));
    const QByteArray transactionId = request.header.transactionId;
    auto future = sendRequest(&client, std::move(request));
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    const Outcome outcome = future.get();
    EXPECT_EQ(SystemError::noError, outcome.errorCode);
    EXPECT_EQ(transactionId, outcome.message.header.transactionId);
    server.pleaseStopSync();
}

TEST(UdpClient, lost_requests_are_retransmitted)
{
    LossyServer server(/*answerFromCopy*/ 3);
    UdpClient client(server.address());
    // On the schedule STUN defines, the wait doubles each time, so copies leave at about 0, 10 and
    // 30 ms. The third is answered, well before the limit of 7 copies.
    client.setRetransmissionParameters(std::chrono::milliseconds(10), 7, 16);
    auto future = sendRequest(&client, Message(Header(MessageClass::request, kEchoMethod)));
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(SystemError::noError, future.get().errorCode);
}

TEST(UdpClient, request_times_out_after_the_last_retransmission)
{
    LossyServer server(/*answerFromCopy*/ 0);
    UdpClient client(server.address());
    // Four copies at about 0, 5, 15 and 35 ms by the same doubling, then a last wait of 2 times 5
    // ms before the request is given up.
    client.setRetransmissionParameters(std::chrono::milliseconds(5), 4, 2);
    auto future = sendRequest(&client, Message(Header(MessageClass::request, kEchoMethod)));
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(SystemError::timedOut, future.get().errorCode);
    // Exactly Rc copies were sent.
    EXPECT_EQ(std::future_status::ready, server.waitForCopies(4).wait_for(kWait));
}

TEST(UdpClient, taking_the_socket_fails_pending_requests_and_keeps_the_port)
{
    LossyServer server(/*answerFromCopy*/ 0);
    UdpClient client(server.address());
    // Saved now because the client has no address any more once its socket is taken.
    const SocketAddress localAddress = client.localAddress();
    auto pending = sendRequest(&client, Message(Header(MessageClass::request, kEchoMethod)));
    // The first copy has arrived, so the request is truly under way when the socket is taken from
    // the client.
    ASSERT_EQ(std::future_status::ready, server.waitForCopies(1).wait_for(kWait));

    std::promise<std::unique_ptr<network::UdpSocket>> taken;
    // Runs on the client's thread, so the socket is not taken away in the middle of one of its
    // handlers.
    client.dispatch([&]() { taken.set_value(client.takeSocket()); });
    std::unique_ptr<network::UdpSocket> socket = taken.get_future().get();
    ASSERT_TRUE(socket);
    EXPECT_EQ(localAddress.port(), socket->getLocalAddress().port());
    ASSERT_EQ(std::future_status::ready, pending.wait_for(kWait));
    EXPECT_EQ(SystemError::interrupted, pending.get().errorCode);

    EXPECT_TRUE(client.localAddress().isNull());
    auto afterwards = sendRequest(&client, Message(Header(MessageClass::request, kEchoMethod)));
    EXPECT_EQ(SystemError::notConnected, afterwards.get().errorCode);
    // The test owns the socket now, so stopping it is no longer the client's task.
    socket->pleaseStopSync();
}

TEST(UdpClient, datagrams_from_other_senders_are_ignored)
{
    LossyServer server(/*answerFromCopy*/ 0);
    UdpClient client(server.address());
    // Two copies and short waits keep the test brief, since it has to run into the timeout in
    // order to pass.
    client.setRetransmissionParameters(std::chrono::milliseconds(20), 2, 2);
    Message request(Header(MessageClass::request, kEchoMethod));
    const QByteArray transactionId = request.header.transactionId;
    auto future = sendRequest(&client, std::move(request));

    // A forged answer from another socket.
    network::UdpSocket intruder;
    ASSERT_TRUE(intruder.bind(SocketAddress::anyPrivateAddress));
    QByteArray forged;
    // Method, class and transaction id all match the open request, so the sender's address is the
    // only thing by which the client can tell it apart.
    MessageSerializer::serializeDatagram(
        Message(Header(MessageClass::successResponse, kEchoMethod, transactionId)), &forged);
    std::promise<void> sent;
    intruder.sendToAsync(forged, SocketAddress(HostAddress::localhost, client.localAddress().port()),
        [&sent](SystemError::ErrorCode, std::size_t) { sent.set_value(); });
    // Keeps `forged` alive until it has been sent.
    sent.get_future().wait();

    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    // Had the client accepted the answer, the code would be noError; the timeout shows that the
    // request stayed open in spite of it.
    EXPECT_EQ(SystemError::timedOut, future.get().errorCode);
    intruder.pleaseStopSync();
}

} // namespace vela::stun::test
