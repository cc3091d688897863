// Every kind of socket and connection: an operation that is pending when it is cancelled or its
// object stops completes exactly once, with SystemError::interrupted, and never again afterwards
// (not when the object is destroyed, nor when its thread runs what was queued to it).

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include "network/connection_server/stream_connection_holder.h"
#include "platform/aio/aio_thread_pool.h"
#include "platform/aio/basic_pollable.h"
#include "platform/aio/timer.h"
#include "platform/http/abstract_message_dispatcher.h"
#include "platform/http/async_http_client.h"
#include "platform/http/http_server_connection.h"
#include "platform/socket/buffered_stream_socket.h"
#include "platform/socket/tcp_server_socket.h"
#include "platform/socket/tcp_socket.h"
#include "platform/socket/udp_socket.h"
#include "platform/stun/client/async_client.h"
#include "platform/stun/client/udp_client.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/server/server_connection.h"
#include "src/test_support/udt_stream_server_socket.h"
#include "src/test_support/udt_stream_socket.h"

namespace vela::test {

namespace {

using network::AbstractStreamSocket;
using network::SocketAddress;
using network::TcpServerSocket;
using network::TcpSocket;
using network::UdpSocket;
using network::aio::AbstractAioThread;

// Upper bound for a single wait, not a delay: a wait returns as soon as its future is ready, and
// reaching the bound is reported as a failure.
constexpr auto kWait = std::chrono::seconds(30);

/** Every call of one operation's handler. */
class Outcome
{
public:
    // May run on whatever thread completes the operation, so the code is stored under the lock.
    // Later calls are stored as well, so the test can see them, but only the first one fulfils the
    // promise: a second set_value() would throw std::future_error.
    void record(SystemError::ErrorCode errorCode)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(errorCode);
        if (m_codes.size() == 1)
            m_firstCall.set_value();
    }

    /** Waits for the first call. */
    bool waitForCall()
    {
        return m_called.wait_for(kWait) == std::future_status::ready;
    }

    std::vector<SystemError::ErrorCode> codes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }

    /** A handler of any operation whose first argument is the outcome. */
    template<typename... Args>
    auto handler()
    {
        // The lambda keeps a raw pointer to this Outcome, which therefore has to outlive the
        // operation and anything still queued for it. Args are the extra parameters the operation
        // passes: handler<SocketAddress, std::size_t>() takes (code, address, size). They are
        // received by value and dropped, so an owning argument such as a std::unique_ptr is
        // released when the handler returns.
        return [this](SystemError::ErrorCode errorCode, Args...) { record(errorCode); };
    }

private:
    mutable std::mutex m_mutex;
    std::vector<SystemError::ErrorCode> m_codes; //< guarded by m_mutex
    std::promise<void> m_firstCall;
    // Initialised from m_firstCall, so it must stay declared below it: members are built in
    // declaration order.
    std::future<void> m_called = m_firstCall.get_future();
};

/** Runs `func` on `thread` and returns once it has run. */
void runOn(AbstractAioThread* thread, std::function<void()> func)
{
    // Must be called from a thread other than `thread`: the wait below blocks the caller, and the
    // posted function could not run on the thread that is blocked.
    std::promise<void> done;
    thread->post(
        [&]()
        {
            func();
            done.set_value();
        });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kWait));
}

/** Returns once every I/O thread has run what was queued to it before. */
void drainIoThreads()
{
    auto& pool = network::aio::AioThreadPool::instance();
    // Threads are visited in index order, one after the other. A task on thread 2 may post to
    // thread 0 after round 0 has passed it; the second round catches that follow-up. Two rounds
    // thus cover one such hand-over between threads.
    for (int round = 0; round < 2; ++round)
    {
        for (std::size_t i = 0; i < pool.size(); ++i)
            runOn(pool.thread(i), []() {});
    }
}

SocketAddress loopback()
{
    return SocketAddress::anyPrivateAddress;
}

/** A listening TCP socket that accepts nothing: clients connect through its backlog. */
std::shared_ptr<TcpServerSocket> silentTcpServer()
{
    // Until acceptAsync() is called nobody takes connections off the queue, so a client's connect
    // succeeds and its requests stay unanswered. The shared pointer lets a case keep the server
    // open inside its interrupt function.
    auto server = std::make_shared<TcpServerSocket>();
    EXPECT_TRUE(server->bind(loopback()));
    EXPECT_TRUE(server->listen(16));
    return server;
}

/** A bound UDP socket that reads nothing. */
std::shared_ptr<UdpSocket> silentUdpSocket()
{
    auto socket = std::make_shared<UdpSocket>();
    EXPECT_TRUE(socket->bind(loopback()));
    return socket;
}

/** A connected TCP pair: the client side and the side the server accepted. */
struct TcpPair
{
    std::shared_ptr<TcpServerSocket> server = silentTcpServer();
    std::unique_ptr<AbstractStreamSocket> client = std::make_unique<TcpSocket>();
    std::unique_ptr<AbstractStreamSocket> accepted;

    TcpPair()
    {
        // Both promises live on the stack and are captured by reference, so the constructor waits
        // for both handlers before it returns.
        std::promise<std::unique_ptr<AbstractStreamSocket>> acceptedPromise;
        server->acceptAsync(
            [&](SystemError::ErrorCode code, std::unique_ptr<AbstractStreamSocket> socket)
            {
                EXPECT_EQ(SystemError::noError, code);
                acceptedPromise.set_value(std::move(socket));
            });
        std::promise<SystemError::ErrorCode> connected;
        client->connectAsync(server->getLocalAddress(),
            [&](SystemError::ErrorCode code) { connected.set_value(code); });
        auto connectedFuture = connected.get_future();
        auto acceptedFuture = acceptedPromise.get_future();
        EXPECT_EQ(std::future_status::ready, connectedFuture.wait_for(kWait));
        EXPECT_EQ(std::future_status::ready, acceptedFuture.wait_for(kWait));
        EXPECT_EQ(SystemError::noError, connectedFuture.get());
        accepted = acceptedFuture.get();
    }
};

/** Stops the connections it is asked to close; they are owned elsewhere. */
template<typename Connection>
class StoppingHolder: public network::server::StreamConnectionHolder<Connection>
{
public:
    // Ends the connection's pending work without deleting it: the case holds a shared pointer to
    // the connection, so the holder must not release it. The error code is ignored.
    void closeConnection(SystemError::ErrorCode, Connection* connection) override
    {
        connection->pleaseStopSync();
    }
};

/** Knows no path: every request would be answered 404. */
class NoHandlers: public vela_http::AbstractMessageDispatcher
{
public:
    void applyModRewrite(QUrl*) const override {}
    std::unique_ptr<vela_http::AbstractHttpRequestHandler> getHandler(
        const QByteArray&, const QString&) const override
    {
        return nullptr;
    }
};

stun::Message bindingRequest()
{
    return stun::Message(stun::Header(stun::MessageClass::request, stun::kBindingMethod));
}

/**
 * Starts one operation that stays pending (nothing answers it) and returns what interrupts it.
 * Destroying the returned function releases the objects of the case.
 */
using Interrupt = std::function<void()>;
using Start = std::function<Interrupt(Outcome*)>;

struct Case
{
    const char* name;
    // Called with an Outcome that must outlive the Interrupt it returns. Some cases start their
    // operation right here, others only inside the returned function; the test treats both alike.
    Start start;
};

std::vector<Case> cases()
{
    // Each returned lambda captures shared pointers to its sockets and buffers by value. That
    // keeps them alive while the operation is pending, and clearing the function is what releases
    // them. Objects that an operation refers to by raw pointer, such as a receive buffer, have to
    // be in that capture list too.
    return {
        {"timer_wait_cancelled",
            [](Outcome* outcome) -> Interrupt
            {
                auto timer = std::make_shared<network::aio::Timer>();
                // One hour is far beyond the 30 seconds a wait may last, so an expiry cannot be
                // mistaken for the cancellation.
                timer->start(std::chrono::hours(1), outcome->handler<>());
                return [timer]() { timer->cancelSync(); };
            }},
        {"udp_socket_receive_cancelled",
            [](Outcome* outcome) -> Interrupt
            {
                auto socket = silentUdpSocket();
                auto buffer = std::make_shared<QByteArray>();
                buffer->reserve(1500);
                // The receive gets a raw pointer to the buffer, so the function below captures the
                // buffer as well; without that it would be freed when this lambda returns, with
                // the receive still pending.
                socket->recvFromAsync(buffer.get(), outcome->handler<SocketAddress, std::size_t>());
                return [socket, buffer]() { socket->cancelIOSync(); };
            }},
        {"udp_socket_receive_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto socket = silentUdpSocket();
                auto buffer = std::make_shared<QByteArray>();
                buffer->reserve(1500);
                socket->recvFromAsync(buffer.get(), outcome->handler<SocketAddress, std::size_t>());
                return [socket, buffer]() { socket->pleaseStopSync(); };
            }},
        {"udp_socket_wait_readable_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto socket = silentUdpSocket();
                socket->waitReadableAsync(outcome->handler<>());
                return [socket]() { socket->pleaseStopSync(); };
            }},
        {"tcp_socket_read_cancelled",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                auto buffer = std::make_shared<QByteArray>();
                // Read on the accepted side: the client side stays open and silent in the captured
                // pair, so the read sees neither data nor an end of stream.
                pair->accepted->readSomeAsync(buffer.get(), outcome->handler<std::size_t>());
                return [pair, buffer]() { pair->accepted->cancelIOSync(); };
            }},
        {"tcp_socket_read_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                auto buffer = std::make_shared<QByteArray>();
                pair->client->readSomeAsync(buffer.get(), outcome->handler<std::size_t>());
                return [pair, buffer]() { pair->client->pleaseStopSync(); };
            }},
        {"tcp_socket_timer_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                // Here the socket's own timer is the pending operation, one hour long, and no read
                // or write takes place; stopping the socket has to end it as well.
                pair->client->registerTimer(
                    std::chrono::milliseconds(std::chrono::hours(1)),
                    AbstractStreamSocket::TimerHandler(outcome->handler<>()));
                return [pair]() { pair->client->pleaseStopSync(); };
            }},
        {"tcp_socket_connect_stopped",
            // Started and stopped in one turn of the socket's thread: the connect cannot have
            // completed in between.
            [](Outcome* outcome) -> Interrupt
            {
                auto server = silentTcpServer();
                auto socket = std::make_shared<TcpSocket>();
                // The interrupt both starts and stops the connect, so the test's check that
                // nothing completed early is met trivially here. `outcome` is captured for that
                // later start.
                return [server, socket, outcome]()
                {
                    runOn(socket->getAioThread(),
                        [&]()
                        {
                            socket->connectAsync(server->getLocalAddress(), outcome->handler<>());
                            socket->pleaseStopSync();
                        });
                };
            }},
        {"tcp_socket_send_cancelled",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                // 64 * 1024 = 65536 bytes. Held by a shared pointer in the capture, so the data
                // stays in place until the interrupt is cleared, also after the cancel.
                auto data = std::make_shared<QByteArray>(64 * 1024, 'x');
                return [pair, data, outcome]()
                {
                    // A connected peer could take the data at any moment, so the send is started
                    // and cancelled in one turn of the socket's thread, which leaves no room for
                    // its completion in between.
                    runOn(pair->client->getAioThread(),
                        [&]()
                        {
                            pair->client->sendAsync(*data, outcome->handler<std::size_t>());
                            pair->client->cancelIOSync();
                        });
                };
            }},
        {"tcp_server_socket_accept_cancelled",
            [](Outcome* outcome) -> Interrupt
            {
                auto server = silentTcpServer();
                server->acceptAsync(outcome->handler<std::unique_ptr<AbstractStreamSocket>>());
                return [server]() { server->cancelIOSync(); };
            }},
        {"tcp_server_socket_accept_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto server = silentTcpServer();
                server->acceptAsync(outcome->handler<std::unique_ptr<AbstractStreamSocket>>());
                return [server]() { server->pleaseStopSync(); };
            }},
        {"buffered_stream_socket_read_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                // The buffered socket takes over the accepted side, leaving pair->accepted null.
                // The pair is still captured for its client side: destroying that would close the
                // connection and end the read early.
                auto socket = std::make_shared<network::BufferedStreamSocket>(std::move(pair->accepted));
                auto buffer = std::make_shared<QByteArray>();
                socket->readSomeAsync(buffer.get(), outcome->handler<std::size_t>());
                return [pair, socket, buffer]() { socket->pleaseStopSync(); };
            }},
        {"buffered_stream_socket_wait_readable_cancelled",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                auto socket = std::make_shared<network::BufferedStreamSocket>(std::move(pair->accepted));
                socket->waitReadableAsync(outcome->handler<>());
                return [pair, socket]() { socket->cancelIOSync(); };
            }},
        {"udt_stream_socket_connect_stopped",
            // The peer is a UDP socket that never answers the handshake.
            [](Outcome* outcome) -> Interrupt
            {
                auto peer = silentUdpSocket();
                auto socket = std::make_shared<hpm::test::UdtStreamSocket>();
                EXPECT_TRUE(socket->bind(loopback()));
                // The connect starts at once and keeps waiting for a handshake reply; `peer` is
                // captured so that its port stays bound during that time.
                socket->connectAsync(peer->getLocalAddress(), outcome->handler<>());
                return [peer, socket]() { socket->pleaseStopSync(); };
            }},
        {"udt_stream_server_socket_accept_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto server = std::make_shared<hpm::test::UdtStreamServerSocket>();
                EXPECT_TRUE(server->bind(loopback()));
                EXPECT_TRUE(server->listen(16));
                server->acceptAsync(outcome->handler<std::unique_ptr<hpm::test::UdtStreamSocket>>());
                return [server]() { server->pleaseStopSync(); };
            }},
        {"stun_udp_client_request_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto server = silentUdpSocket();
                auto client = std::make_shared<stun::UdpClient>(server->getLocalAddress());
                client->sendRequest(bindingRequest(), outcome->handler<stun::Message>());
                return [server, client]() { client->pleaseStopSync(); };
            }},
        {"stun_tcp_client_request_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto server = silentTcpServer();
                auto client = std::make_shared<stun::AsyncClient>();
                client->connect(server->getLocalAddress());
                // Sent without waiting for connect() to finish. Whether the connection is up or
                // still being made at the stop, the request has no answer and must end as
                // interrupted.
                client->sendRequest(bindingRequest(), outcome->handler<stun::Message>());
                return [server, client]() { client->pleaseStopSync(); };
            }},
        {"stun_server_connection_send_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                auto dispatcher = std::make_shared<stun::MessageDispatcher>();
                auto holder = std::make_shared<StoppingHolder<stun::ServerConnection>>();
                // The connection gets the holder and the dispatcher as raw pointers, so the
                // interrupt captures both next to the connection itself.
                auto connection = stun::ServerConnection::create(
                    holder.get(), std::move(pair->accepted), dispatcher.get());
                return [pair, dispatcher, holder, connection, outcome]()
                {
                    runOn(connection->getAioThread(),
                        [&]()
                        {
                            // Sending and stopping share one turn of the connection's thread; in
                            // separate turns the small response could be written, and reported as
                            // sent, before the stop.
                            connection->sendMessage(
                                stun::Message(stun::Header(stun::MessageClass::successResponse,
                                    stun::kBindingMethod)),
                                outcome->handler<>());
                            connection->pleaseStopSync();
                        });
                };
            }},
        {"http_client_request_stopped",
            // The server's backlog takes the connection and the request; no answer ever comes.
            [](Outcome* outcome) -> Interrupt
            {
                auto server = silentTcpServer();
                auto client = vela_http::AsyncHttpClient::create();
                QUrl url(QString("http://%1/never").arg(server->getLocalAddress().toString()));
                // The client passes itself to the handler instead of an error code, so the
                // outcome's ready-made handler does not fit and the code is read with
                // lastSysErrorCode().
                client->doGet(url,
                    [outcome](vela_http::AsyncHttpClientPtr done)
                    {
                        // The client is held here until it has stopped: it is always given.
                        EXPECT_NE(nullptr, done);
                        // A null client is recorded as noError, so that the final comparison with
                        // interrupted fails as well.
                        outcome->record(done ? done->lastSysErrorCode() : SystemError::noError);
                    });
                return [server, client]() { client->pleaseStopSync(); };
            }},
        {"http_server_connection_send_stopped",
            [](Outcome* outcome) -> Interrupt
            {
                auto pair = std::make_shared<TcpPair>();
                auto dispatcher = std::make_shared<NoHandlers>();
                auto holder = std::make_shared<StoppingHolder<vela_http::HttpServerConnection>>();
                auto connection = network::aio::makeShared<vela_http::HttpServerConnection>(
                    holder.get(), std::move(pair->accepted), nullptr, dispatcher.get());
                return [pair, dispatcher, holder, connection, outcome]()
                {
                    runOn(connection->getAioThread(),
                        [&]()
                        {
                            vela_http::Message response(vela_http::MessageType::response);
                            response.response()->statusCode = 200;
                            connection->sendMessage(std::move(response), outcome->handler<>());
                            connection->pleaseStopSync();
                        });
                };
            }},
    };
}

} // namespace

// Each case goes through start, drain, interrupt, wait, release and a second drain. The first
// drain gives an operation that is not really pending the chance to complete and be noticed; the
// last one flushes handler calls left in the queues. Adding a kind means adding an entry to
// cases() alone.
TEST(InterruptedOperations, each_kind_completes_once_with_interrupted_when_cancelled_or_stopped)
{
    for (const Case& testCase: cases())
    {
        SCOPED_TRACE(testCase.name);
        // Declared before `interrupt`, so it is destroyed after it on every way out of the loop
        // body; handlers hold a raw pointer to it.
        Outcome outcome;
        Interrupt interrupt = testCase.start(&outcome);
        drainIoThreads();
        EXPECT_TRUE(outcome.codes().empty()) << "completed before it was interrupted";

        interrupt();
        ASSERT_TRUE(outcome.waitForCall());
        // The objects go, then whatever they queued runs: still nothing more.
        interrupt = nullptr;
        drainIoThreads();
        // Comparing whole vectors checks count and code in one go: {interrupted, interrupted}
        // fails as a repeated call, {noError} as a wrong result.
        EXPECT_EQ(std::vector<SystemError::ErrorCode>{SystemError::interrupted}, outcome.codes());
    }
}

} // namespace vela::test
