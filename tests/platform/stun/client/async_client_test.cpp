/*
 * Checks how the STUN client pairs responses with requests, times out, delivers indications and
 * survives a lost connection, against a real server in the same process. A request goes from the
 * test thread through the client to the server, whose dispatcher picks a processor by method; the
 * answer comes back to a handler that fills a promise. The fixture also keeps the latest
 * server-side connection, so that a test can send from the server or break the link. Teardown must
 * stop the client first, then release that connection, then destroy the server.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/stun/client/async_client.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/socket_server.h"

namespace vela::stun::test {

namespace {

// Limits how long a test may hang; a result that comes sooner ends the wait at once.
constexpr auto kWait = std::chrono::seconds(20);
constexpr int kEchoMethod = 0x50;
constexpr int kSilentMethod = 0x51;
// Has no processor on the server: it is sent from the server to the client, where a test registers
// the handler.
constexpr int kIndicationMethod = 0xF0;

// Joins the two arguments of a response handler so that one promise can carry both to the test
// thread.
struct Outcome
{
    SystemError::ErrorCode errorCode = SystemError::noError;
    Message message;
};

/** A STUN TCP server that echoes kEchoMethod, never answers kSilentMethod and keeps the connections. */
class AsyncClientTest: public ::testing::Test
{
protected:
    // The processors are registered before the server listens, so the first request already finds
    // them. The connect at the end is not waited for: tests send their requests straight away.
    void SetUp() override
    {
        m_dispatcher.registerRequestProcessor(kEchoMethod,
            [this](std::shared_ptr<AbstractServerConnection> connection, Message request)
            {
                remember(connection);
                // The transaction id is copied from the request because the client uses it to find
                // the handler that waits for this response.
                Message response(Header(
                    MessageClass::successResponse, kEchoMethod, request.header.transactionId));
                connection->sendMessage(std::move(response));
            });
        m_dispatcher.registerRequestProcessor(kSilentMethod,
            [this](std::shared_ptr<AbstractServerConnection> connection, Message)
            {
                remember(connection);
                // The promise can be set only once, so a test may send at most one request with
                // kSilentMethod; a second would make set_value() throw.
                m_silentRequestReceived.set_value();
            });
        m_server = std::make_unique<SocketServer>(
            &m_dispatcher, false, network::NatTraversalSupport::disabled);
        ASSERT_TRUE(m_server->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_server->listen(128));
        m_client.connect(m_server->getLocalAddress());
    }

    void TearDown() override
    {
        // First of all, because the client's handlers may refer to members of the fixture; after
        // this none of them runs any more.
        m_client.pleaseStopSync();
        // A connection must not outlive the server that holds it.
        remember(nullptr);
        // Does nothing if the test has already destroyed the server. The dispatcher the server
        // points to is a member declared earlier and lives longer.
        m_server.reset();
    }

    // Sends one request and blocks until its outcome, so it must be called from the test thread
    // and not from a handler.
    Outcome send(int method)
    {
        std::promise<Outcome> promise;
        m_client.sendRequest(
            Message(Header(MessageClass::request, method)),
            [&promise](SystemError::ErrorCode errorCode, Message message)
            {
                promise.set_value({errorCode, std::move(message)});
            });
        auto future = promise.get_future();
        if (future.wait_for(kWait) != std::future_status::ready)
        {
            // The failure is recorded explicitly because the timedOut returned below looks just
            // like a timeout reported by the client, which one test expects.
            ADD_FAILURE() << "no outcome of the request";
            // The handler still refers to `promise`: the client must not call it any more.
            m_client.pleaseStopSync();
            return {SystemError::timedOut, Message()};
        }
        return future.get();
    }

    // Called from the request processors and from the test thread, hence the lock. Each request
    // replaces the stored connection, and nullptr only releases it.
    void remember(std::shared_ptr<AbstractServerConnection> connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = std::move(connection);
    }

    // Returns a shared copy, so the connection stays alive for the caller after the lock is gone.
    // It is null until a request has reached the server.
    std::shared_ptr<AbstractServerConnection> connection()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connection;
    }

    MessageDispatcher m_dispatcher;
    std::unique_ptr<SocketServer> m_server;
    AsyncClient m_client;
    std::mutex m_mutex;
    std::shared_ptr<AbstractServerConnection> m_connection;
    std::promise<void> m_silentRequestReceived;
    // This and the promise below are members, not locals of the test, because the handler that
    // uses them stays registered until the client stops.
    std::atomic<int> m_closedCount{0}; //< calls of the connection-closed handler
    std::promise<SystemError::ErrorCode> m_closed; //< the reason of the first call
};

} // namespace

TEST_F(AsyncClientTest, responses_are_matched_to_requests_by_transaction_id)
{
    for (int i = 0; i < 3; ++i)
    {
        std::promise<Outcome> first;
        std::promise<Outcome> second;
        Message firstRequest(Header(MessageClass::request, kEchoMethod));
        Message secondRequest(Header(MessageClass::request, kEchoMethod));
        // Both ids are saved before the messages are moved into the client.
        const QByteArray firstId = firstRequest.header.transactionId;
        const QByteArray secondId = secondRequest.header.transactionId;
        m_client.sendRequest(std::move(firstRequest),
            [&first](SystemError::ErrorCode e, Message m) { first.set_value({e, std::move(m)}); });
        // Sent without waiting for the first, so both requests can be open together and only the
        // id tells their answers apart.
        m_client.sendRequest(std::move(secondRequest),
            [&second](SystemError::ErrorCode e, Message m) { second.set_value({e, std::move(m)}); });
        const Outcome firstOutcome = first.get_future().get();
        const Outcome secondOutcome = second.get_future().get();
        EXPECT_EQ(SystemError::noError, firstOutcome.errorCode);
        EXPECT_EQ(firstId, firstOutcome.message.header.transactionId);
        EXPECT_EQ(secondId, secondOutcome.message.header.transactionId);
        EXPECT_EQ(MessageClass::successResponse, secondOutcome.message.header.messageClass);
    }
    EXPECT_TRUE(m_client.isConnected());
    EXPECT_EQ(m_server->getLocalAddress(), m_client.serverAddress());
}

TEST_F(AsyncClientTest, unanswered_request_times_out)
{
    // The setting stays in force for the echo request further down as well, which therefore has to
    // be answered within 50 ms.
    m_client.setRequestTimeout(std::chrono::milliseconds(50));
    const Outcome outcome = send(kSilentMethod);
    EXPECT_EQ(SystemError::timedOut, outcome.errorCode);
    // The connection is still usable.
    EXPECT_EQ(SystemError::noError, send(kEchoMethod).errorCode);
}

TEST_F(AsyncClientTest, indications_reach_their_handler)
{
    std::promise<Message> indication;
    m_client.setIndicationHandler(kIndicationMethod,
        [&indication](Message message) { indication.set_value(std::move(message)); });
    // This exchange also makes the server remember the connection. It is fatal on failure because
    // connection() could then return null, and the next lines use it without a check.
    ASSERT_EQ(SystemError::noError, send(kEchoMethod).errorCode);
    connection()->sendMessage(Message(Header(MessageClass::indication, 0x77))); // no handler: dropped
    // Sent behind the unhandled indication on the same connection, so its arrival also shows that
    // the first one did not upset the client.
    connection()->sendMessage(Message(Header(MessageClass::indication, kIndicationMethod)));
    auto future = indication.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(kIndicationMethod, future.get().header.method);
}

TEST_F(AsyncClientTest, lost_connection_fails_pending_requests_and_next_request_reconnects)
{
    // The handler stays registered for the life of the client, longer than this body: it uses
    // only members, which the fixture keeps until the client has stopped.
    m_client.setOnConnectionClosedHandler(
        [this](SystemError::ErrorCode reason)
        {
            // Only the first call sets the promise, since a second set_value() would throw;
            // further calls are still counted for the check at the end.
            if (++m_closedCount == 1)
                m_closed.set_value(reason);
        });

    std::promise<Outcome> pending;
    m_client.sendRequest(Message(Header(MessageClass::request, kSilentMethod)),
        [&pending](SystemError::ErrorCode e, Message m) { pending.set_value({e, std::move(m)}); });
    // Makes sure the request has reached the server before the server is destroyed. Otherwise the
    // test could end up checking a failed send instead of a lost answer.
    m_silentRequestReceived.get_future().wait();

    // The server goes away with the request unanswered.
    remember(nullptr);
    m_server.reset();
    auto pendingFuture = pending.get_future();
    ASSERT_EQ(std::future_status::ready, pendingFuture.wait_for(kWait));
    // Only some error is required, as the exact code depends on how the connection broke.
    EXPECT_NE(SystemError::noError, pendingFuture.get().errorCode);
    auto closedFuture = m_closed.get_future();
    ASSERT_EQ(std::future_status::ready, closedFuture.wait_for(kWait));
    EXPECT_NE(SystemError::noError, closedFuture.get());

    // Nothing listens any more: the next request tries a new connection and fails. A connect
    // that fails closes no connection: the handler is not called again.
    EXPECT_NE(SystemError::noError, send(kEchoMethod).errorCode);
    EXPECT_FALSE(m_client.isConnected());
    // Stopped before the count is read, so that no late call of the handler can change it.
    // TearDown() stops the client once more.
    m_client.pleaseStopSync();
    EXPECT_EQ(1, m_closedCount.load());
}

TEST(AsyncClient, request_without_server_address_fails_at_once)
{
    // connect() is never called, so the client has no address to try and must report through the
    // handler instead of keeping the request.
    AsyncClient client;
    std::promise<SystemError::ErrorCode> promise;
    client.sendRequest(Message(Header(MessageClass::request, kEchoMethod)),
        [&promise](SystemError::ErrorCode e, Message) { promise.set_value(e); });
    EXPECT_EQ(SystemError::notConnected, promise.get_future().get());
}

TEST(AsyncClient, handler_may_destroy_the_client)
{
    MessageDispatcher dispatcher;
    // Declared before the client and so destroyed after it, which also holds when an assertion
    // ends the test early.
    SocketServer server(&dispatcher, false, network::NatTraversalSupport::disabled);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(server.listen(128));

    // Owned with deferred deletion, as any owner that may drop the client from its handler.
    network::aio::DeferredPtr<AsyncClient> client(new AsyncClient());
    client->connect(server.getLocalAddress());
    std::promise<void> done;
    // The request is sent through a plain pointer because the handler resets `client` on another
    // thread; the test thread leaves the owning pointer alone until `done` is set.
    AsyncClient* raw = client.get();
    // Unknown method: the dispatcher answers with an error response.
    raw->sendRequest(Message(Header(MessageClass::request, 0x123)),
        [&client, &done](SystemError::ErrorCode errorCode, Message message)
        {
            EXPECT_EQ(SystemError::noError, errorCode);
            EXPECT_EQ(MessageClass::errorResponse, message.header.messageClass);
            // Gives up the client while its own handler is still running. The next line uses the
            // handler's captures, so the deletion has to wait until the handler has returned.
            client.reset();
            done.set_value();
        });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
}

} // namespace vela::stun::test
