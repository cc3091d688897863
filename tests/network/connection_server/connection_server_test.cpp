/*
 * These tests run the line-based stream server over real TCP sockets and check ordering,
 * buffering, closing, inactivity, address limits and socket hand-over. A test starts a LineServer,
 * a TestClient writes text lines to it, and the LineConnection made for that client acts on each
 * parsed line and usually answers. The connections work on I/O threads while the test body runs on
 * its own, so both sides meet in one Events object: connections record what happened under its
 * mutex, and the test waits on its condition variable. Events must therefore outlive the server
 * and its connections. The later tests cover binding several addresses and a connection used
 * without LineServer.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "line_protocol.h"
#include "network/connection_server/base_stream_protocol_connection.h"
#include "network/connection_server/base_stream_protocol_connection_embeddable.h"
#include "network/connection_server/multi_address_server.h"
#include "network/connection_server/stream_socket_server.h"
#include "platform/socket/tcp_server_socket.h"
#include "platform/socket/tcp_socket.h"
#include "test_client.h"
#include "tests/support/log_capture.h"

namespace vela::network::server::test {

namespace {

// Upper bound for a wait that should end much sooner; it is reached only when the expected event
// does not come, so a long value does not slow a passing run.
constexpr auto kWait = std::chrono::seconds(20);

/** What the connections of a test did, shared with the test body. */
struct Events
{
    // Guards the plain members below, which the I/O threads write and the test reads. The atomic
    // counters can also be read without it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QByteArray> messages;
    std::vector<SystemError::ErrorCode> closeReasons;
    std::atomic<int> closeHandlerCalls{0};
    std::atomic<int> parsedBytes{0};
    std::atomic<int> parserFailures{0};
    // Not owned, and not reset when the connection closes: use it only while the test knows that
    // the connection is still open.
    class LineConnection* lastConnection = nullptr;
    std::unique_ptr<AbstractStreamSocket> takenSocket;

    template<typename Predicate>
    bool waitFor(Predicate predicate)
    {
        // The predicate runs with the mutex held, so it reads the members directly and must not
        // lock the mutex itself. On time-out the result is the predicate's last value, which is
        // what the tests assert.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, predicate);
    }

    // Runs the change under the mutex and then wakes the waiters, so a waiter cannot miss a change
    // made between its check and its sleep. The change must not call notify() or waitFor() again:
    // the mutex is not recursive.
    void notify(std::function<void()> change)
    {
        std::lock_guard<std::mutex> lock(mutex);
        change();
        changed.notify_all();
    }
};

class LineServer;

/**
 * Test connection. Lines: "echo X" answers X; "close" makes the connection close itself from
 * processMessage; "take" takes the socket; "big N C" answers a line of N characters C; "counts"
 * answers "reads R sends S" (reads with bytes and sends started before this answer).
 */
class LineConnection:
    public BaseStreamProtocolConnection<LineConnection, LineMessage, LineParser, LineSerializer>
{
    using base_type =
        BaseStreamProtocolConnection<LineConnection, LineMessage, LineParser, LineSerializer>;

public:
    LineConnection(StreamConnectionHolder<LineConnection>* holder,
        std::unique_ptr<AbstractStreamSocket> socket, Events* events)
        :
        base_type(holder, std::move(socket)),
        m_events(events)
    {
        // The handler captures the events pointer and not the connection, so counting a close does
        // not depend on the state of the object being closed.
        registerCloseHandler([events]() { events->notify([events]() { ++events->closeHandlerCalls; }); });
    }

    void processMessage(LineMessage message) override
    {
        const QByteArray text = message.text;
        // Recorded before any answer is sent: a client that has read its answer can rely on the
        // message and lastConnection being in place.
        m_events->notify([this, text]() { m_events->messages.push_back(text); m_events->lastConnection = this; });
        if (text.startsWith("echo "))
        {
            // Drops the five characters of "echo ", so "echo one" is answered with "one".
            sendMessage(LineMessage{text.mid(5)});
        }
        else if (text == "close")
        {
            // The connection may be destroyed as a result of this call, so nothing after it in
            // this method touches a member.
            connectionManager()->closeConnection(SystemError::connectionAbort, this);
        }
        else if (text == "take")
        {
            auto socket = takeSocket();
            // Moved under the mutex, because the test waits for takenSocket to become non-null and
            // then takes it over from another thread.
            m_events->notify([this, &socket]() { m_events->takenSocket = std::move(socket); });
        }
        else if (text == "counts")
        {
            // Both counters are read while the answer is being built, before sendMessage() runs.
            // The read that brought "counts" is therefore included and the send of this answer is
            // not.
            sendMessage(LineMessage{"reads " + QByteArray::number(static_cast<qulonglong>(readsCompleted()))
                + " sends " + QByteArray::number(static_cast<qulonglong>(sendsStarted()))});
        }
        else if (text.startsWith("big "))
        {
            // For "big 150000 b" the parts are "big", "150000" and "b", which gives a line of
            // 150,000 characters 'b'. Both arguments have to be there, as they are taken by index.
            const QList<QByteArray> parts = text.split(' ');
            sendMessage(LineMessage{QByteArray(parts[1].toInt(), parts[2][0])});
        }
    }

    // Counts the failure for the test. The parse failure test relies on the connection going on
    // with the next line after this returns true.
    bool onParserFailed()
    {
        m_events->notify([this]() { ++m_events->parserFailures; });
        return true;
    }

private:
    Events* m_events; //< shared with the test
};

class LineServer: public StreamSocketServer<LineServer, LineConnection>
{
    using base_type = StreamSocketServer<LineServer, LineConnection>;

public:
    explicit LineServer(Events* events):
        base_type(false, NatTraversalSupport::disabled),
        m_events(events)
    {
    }

    // The work has to be done in this destructor: once its body has ended, virtual calls no longer
    // reach the override below, and the close reasons would not be recorded.
    ~LineServer() override
    {
        // Closing connections call closeConnection() of this class: finish them first.
        pleaseStopSync();
        closeAllConnectionsSync();
    }

    // The reason is stored before the base class goes on with the close, since tests wait for
    // closeHandlerCalls and then read closeReasons.
    void closeConnection(SystemError::ErrorCode reason, LineConnection* connection) override
    {
        m_events->notify([this, reason]() { m_events->closeReasons.push_back(reason); });
        base_type::closeConnection(reason, connection);
    }

protected:
    std::shared_ptr<LineConnection> createConnection(std::unique_ptr<AbstractStreamSocket> socket) override
    {
        // The connection gets this server as its holder and the shared events as raw pointers, so
        // both must stay alive until it is closed.
        return aio::makeShared<LineConnection>(this, std::move(socket), m_events);
    }

private:
    Events* m_events; //< shared with the test
};

class ConnectionServer: public ::testing::Test
{
protected:
    // A failed ASSERT in here returns from this helper only; the calling test runs on and fails at
    // its next step, usually the client's connect. Without an argument, no inactivity time-out is
    // set.
    void startServer(boost::optional<std::chrono::milliseconds> inactivityTimeout = boost::none)
    {
        m_server = std::make_unique<LineServer>(&m_events);
        m_server->setConnectionInactivityTimeout(inactivityTimeout);
        m_server->setKeepAliveOptions(KeepAliveOptions(std::chrono::seconds(10), std::chrono::seconds(10), 3));
        ASSERT_TRUE(m_server->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_server->listen(16));
        // The port is chosen during the bind, so the address is asked from the server afterwards
        // and must carry a real port.
        m_address = m_server->getLocalAddress();
        ASSERT_NE(0, m_address.port());
    }

    /** The connection that handled the last message. */
    LineConnection* lastConnection()
    {
        std::lock_guard<std::mutex> lock(m_events.mutex);
        return m_events.lastConnection;
    }

    /** What `func` returns, called on the connection's thread. */
    template<typename Func>
    static auto onItsThread(LineConnection* connection, Func func)
    {
        // `func` must return a value, which the promise carries back to the caller. Call this from
        // the test's thread: called on the connection's own thread, it would wait for work queued
        // behind itself.
        std::promise<decltype(func())> result;
        connection->post([&]() { result.set_value(func()); });
        auto future = result.get_future();
        // A time-out is reported here but does not end the call: get() goes on waiting, so the
        // locals that the posted lambda refers to stay valid until it has run.
        EXPECT_EQ(std::future_status::ready, future.wait_for(kWait));
        return future.get();
    }

    std::size_t closeReasonCount()
    {
        std::lock_guard<std::mutex> lock(m_events.mutex);
        return m_events.closeReasons.size();
    }

    // Declared before m_server and so destroyed after it: the server's destructor closes
    // connections, and they still write here.
    Events m_events;
    std::unique_ptr<LineServer> m_server;
    SocketAddress m_address;
};

} // namespace

TEST_F(ConnectionServer, messages_in_one_read_are_handled_in_order)
{
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    // The three lines go out in one write so that they can reach the parser in a single read; the
    // answers must still come back one by one in the order of the requests.
    ASSERT_TRUE(client.send("echo one\necho two\necho three\n"));
    EXPECT_EQ("one", client.readLine());
    EXPECT_EQ("two", client.readLine());
    EXPECT_EQ("three", client.readLine());
}

TEST_F(ConnectionServer, answers_to_one_read_leave_in_one_send_and_an_idle_connection_holds_no_buffer)
{
    struct Case
    {
        const char* name;
        QByteArray request; //< sent in one write
        int answers; //< lines it is answered with
        std::size_t answerLength; //< the length of each answer line
    };
    const QByteArray longLine(40 * 1024, 'l'); //< longer than a read buffer and than one send
    QByteArray pipelined;
    // Starting at 1000 keeps each number at four digits (1000 to 1199), so each answer, such as
    // "answer-1000", is 7 + 4 = 11 characters long, as the table below expects.
    for (int i = 0; i < 200; ++i)
        pipelined += "echo answer-" + QByteArray::number(i + 1000) + "\n";
    const Case cases[] = {
        {"one request", "echo one\n", 1, 3},
        {"200 pipelined requests", pipelined, 200, 11},
        {"a request longer than the read buffer", "echo " + longLine + "\n", 1, static_cast<std::size_t>(longLine.size())},
        {"an answer longer than one send", "big 150000 b\n", 1, 150000},
    };

    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        // A new server and connection for each case, so the read and send counters asked for below
        // belong to this case alone.
        startServer();
        TestClient client;
        ASSERT_TRUE(client.connect(m_address));
        ASSERT_TRUE(client.send(c.request));
        for (int i = 0; i < c.answers; ++i)
            ASSERT_EQ(c.answerLength, static_cast<std::size_t>(client.readLine().size())) << i;

        // Every answer has arrived; once the connection has seen its last send complete, it holds
        // no buffer. Asked on its thread until then.
        LineConnection* connection = lastConnection();
        ASSERT_NE(nullptr, connection);
        const auto holds =
            [connection]()
            {
                return onItsThread(connection,
                    [connection]()
                    {
                        return std::pair<bool, bool>(connection->holdsReadBuffer(), connection->holdsSendBuffers());
                    });
            };
        // The client can see the last answer before the connection has handled the completion of
        // that send, so the state is polled. The deadline turns a buffer that is never released
        // into a failed check instead of an endless loop.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        std::pair<bool, bool> held = holds();
        while ((held.first || held.second) && std::chrono::steady_clock::now() < deadline)
            held = holds();
        EXPECT_FALSE(held.first) << "an idle connection holds its read buffer";
        EXPECT_FALSE(held.second) << "an idle connection holds send buffers";

        // At most one send per read (150,000 bytes go in three sends of at most 64 KiB).
        ASSERT_TRUE(client.send("counts\n"));
        // An answer such as "reads 2 sends 1" splits into four parts, with the numbers at
        // positions 1 and 3.
        const QList<QByteArray> counts = client.readLine().split(' ');
        ASSERT_EQ(4, counts.size());
        const int reads = counts[1].toInt();
        const int sends = counts[3].toInt();
        // 150,000 bytes go as 65,536 + 65,536 + 18,928, which is two sends more than the one
        // allowed per read.
        const int largeAnswerSends = c.answerLength > 65536 ? 2 : 0;
        EXPECT_GE(reads, 1);
        // The read that brought "counts" is subtracted, because its answer is not among the sends.
        // A single request with two reads allows 2 - 1 + 0 = 1 send; the large answer with two
        // reads allows 2 - 1 + 2 = 3.
        EXPECT_LE(sends, reads - 1 + largeAnswerSends) << "reads " << reads << ", sends " << sends;

        // The server goes before the mutex is locked: closing its connections calls notify(),
        // which takes the same mutex, so holding it here would deadlock. Afterwards lastConnection
        // points to a destroyed object and is cleared for the next case.
        m_server.reset();
        std::lock_guard<std::mutex> lock(m_events.mutex);
        m_events.lastConnection = nullptr;
        m_events.messages.clear();
    }
}

TEST_F(ConnectionServer, answer_beyond_what_the_socket_takes_at_once_arrives_whole_and_in_order)
{
    // Small socket buffers on both sides, and the client reads nothing until the server holds
    // bytes that its socket did not take: part of a chunk went at once, the rest goes as the
    // socket drains, and the answer queued behind comes after it.
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    ASSERT_TRUE(client.send("echo first\n"));
    ASSERT_EQ("first", client.readLine());
    LineConnection* connection = lastConnection();
    ASSERT_NE(nullptr, connection);
    const int smallBuffer = 32 * 1024;
    ASSERT_EQ(0, ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof(smallBuffer)));
    // Set on the connection's thread, where the socket is in use; the lambda hands back the result
    // of setsockopt, 0 on success.
    ASSERT_EQ(0, onItsThread(connection,
        [&]()
        {
            const int fd = static_cast<TcpSocket*>(connection->socket())->nativeHandle();
            return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof(smallBuffer));
        }));

    ASSERT_TRUE(client.send("big 2000000 b\necho after\n"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    const auto queued =
        [&]() { return onItsThread(connection, [&]() { return connection->queuedOutgoingBytes(); }); };
    // Zero can mean that the request has not been handled yet or that the socket took everything.
    // The loop waits out the first case, and the assertion after it rules out the second.
    while (queued() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(queued(), 0u) << "the socket took two megabytes at once";

    const QByteArray big = client.read(2000001); //< the line and its end, read in one pass
    ASSERT_EQ(2000001, big.size());
    // 2,000,000 characters 'b' and a final line end make up all 2,000,001 bytes, so nothing was
    // lost, repeated or mixed in from the answer queued behind.
    EXPECT_EQ(2000000, big.count('b'));
    EXPECT_EQ('\n', big.back());
    EXPECT_EQ("after", client.readLine());
}

TEST_F(ConnectionServer, message_split_over_two_reads_is_handled_once)
{
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    // The counter is static and keeps what earlier parsing added, so the test compares against its
    // value before the send. "echo hel" adds 8 bytes.
    const int consumedBefore = LineParser::consumedBytes();
    ASSERT_TRUE(client.send("echo hel"));
    // Wait until the server has read the first part, so that the rest comes in another read.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (LineParser::consumedBytes() < consumedBefore + 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(LineParser::consumedBytes(), consumedBefore + 8);
    ASSERT_TRUE(client.send("lo\n"));
    EXPECT_EQ("hello", client.readLine());
    std::lock_guard<std::mutex> lock(m_events.mutex);
    // One entry with the joined text: the first half was neither handled as a message of its own
    // nor handled again with the second.
    EXPECT_EQ(std::vector<QByteArray>{"echo hello"}, m_events.messages);
}

TEST_F(ConnectionServer, concurrent_sends_are_written_whole_and_in_order)
{
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    ASSERT_TRUE(client.send("hello\n"));
    // "hello" matches no command and gets no answer, so the test waits for the recorded event
    // instead of reading a line.
    ASSERT_TRUE(m_events.waitFor([this]() { return m_events.lastConnection != nullptr; }));
    LineConnection* connection = m_events.lastConnection;

    // Large messages go out in several chunks of the write buffer.
    constexpr int kSize = 100 * 1000;
    std::mutex orderMutex;
    std::vector<char> completionOrder;
    std::vector<std::thread> threads;
    // Holds the three threads back until all have been started, so that their sends overlap as
    // much as possible.
    std::promise<void> go;
    std::shared_future<void> goSignal = go.get_future().share();
    for (char c: {'a', 'b', 'c'})
    {
        threads.emplace_back(
            [&, c]()
            {
                goSignal.wait();
                connection->sendMessage(LineMessage{QByteArray(kSize, c)},
                    [&, c](SystemError::ErrorCode code)
                    {
                        EXPECT_EQ(SystemError::noError, code);
                        std::lock_guard<std::mutex> lock(orderMutex);
                        completionOrder.push_back(c);
                    });
            });
    }
    go.set_value();
    for (auto& thread: threads)
        thread.join();

    std::vector<char> receivedOrder;
    for (int i = 0; i < 3; ++i)
    {
        const QByteArray line = client.readLine();
        ASSERT_EQ(kSize, line.size());
        // Each message consists of one repeated character, so a line whose first character does
        // not fill it holds bytes of another message.
        EXPECT_EQ(kSize, line.count(line[0])) << "a message was interleaved with another";
        receivedOrder.push_back(line[0]);
    }
    // The last completion may still be running: it runs after its message was written.
    ASSERT_TRUE(client.send("echo done\n"));
    EXPECT_EQ("done", client.readLine());
    std::lock_guard<std::mutex> lock(orderMutex);
    // Which thread sends first is left open, so the two orders are compared with each other and
    // not with a fixed one.
    EXPECT_EQ(receivedOrder, completionOrder);
}

TEST_F(ConnectionServer, process_message_that_destroys_its_connection)
{
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    ASSERT_TRUE(client.send("close\necho never\n"));
    // Closed while its read was parsed, the connection still ends its stream in order: nothing
    // the read brought is left unread in the socket (which would reset the connection).
    bool reset = true;
    // `reset` starts as true, so the check below passes only if waitForClose() has set it to
    // false.
    EXPECT_TRUE(client.waitForClose(&reset));
    EXPECT_FALSE(reset);
    ASSERT_TRUE(m_events.waitFor([this]() { return m_events.closeHandlerCalls == 1; }));
    EXPECT_EQ(0u, m_server->connectionCount());
    std::lock_guard<std::mutex> lock(m_events.mutex);
    // "echo never" came in the same write as "close" but must not be handled once the connection
    // has closed itself.
    EXPECT_EQ(std::vector<QByteArray>{"close"}, m_events.messages);
}

TEST_F(ConnectionServer, inactivity_closes_connection_with_time_out)
{
    startServer(std::chrono::milliseconds(200));
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    EXPECT_TRUE(client.waitForClose());
    ASSERT_TRUE(m_events.waitFor([this]() { return m_events.closeHandlerCalls == 1; }));
    std::lock_guard<std::mutex> lock(m_events.mutex);
    // The client sends nothing, so the 200 ms run out. The list must hold exactly this one reason:
    // a second close of the same connection would add another entry.
    EXPECT_EQ(std::vector<SystemError::ErrorCode>{SystemError::timedOut}, m_events.closeReasons);
}

TEST_F(ConnectionServer, connections_beyond_the_limit_of_their_address_are_closed_at_once)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    // Built by hand and not with startServer(), so that the limit is in force before the server
    // listens.
    m_server = std::make_unique<LineServer>(&m_events);
    m_server->setMaxConnectionsPerAddress(2);
    ASSERT_TRUE(m_server->bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(m_server->listen(16));
    m_address = m_server->getLocalAddress();

    TestClient first, second, third;
    for (TestClient* client: {&first, &second})
    {
        ASSERT_TRUE(client->connect(m_address));
        // A finished connect shows only that the system completed the handshake. The answered line
        // shows that the server has accepted this client, so both places are taken before the
        // third one connects.
        ASSERT_TRUE(client->send("echo in\n"));
        EXPECT_EQ("in", client->readLine());
    }
    ASSERT_TRUE(third.connect(m_address));
    EXPECT_TRUE(third.waitForClose());
    EXPECT_TRUE(log.waitFor("more than 2 connections from it"));
    EXPECT_EQ(1u, m_server->rejectedByAddressLimitCount());
    EXPECT_EQ(2u, m_server->connectionCount());

    // A connection that ends gives its place back.
    first.close();
    // The place is given back when the server handles the close, not when the client calls it;
    // connecting the fourth client without this wait could still meet the limit.
    ASSERT_TRUE(m_events.waitFor([this]() { return m_events.closeHandlerCalls == 1; }));
    TestClient fourth;
    ASSERT_TRUE(fourth.connect(m_address));
    ASSERT_TRUE(fourth.send("echo back\n"));
    EXPECT_EQ("back", fourth.readLine());
    ASSERT_TRUE(second.send("echo still\n"));
    EXPECT_EQ("still", second.readLine());
    EXPECT_EQ(1u, m_server->rejectedByAddressLimitCount());
}

TEST_F(ConnectionServer, peer_closing_after_messages_gives_connection_reset)
{
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    ASSERT_TRUE(client.send("first\nsecond\n"));
    // Ends only the client's sending side, so the server reads both lines and then the end of the
    // stream.
    client.shutdownWrite();
    ASSERT_TRUE(m_events.waitFor([this]() { return m_events.closeHandlerCalls == 1; }));
    std::lock_guard<std::mutex> lock(m_events.mutex);
    // The inner parentheses are needed because the commas between braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ((std::vector<QByteArray>{"first", "second"}), m_events.messages);
    // An orderly end of the stream by the peer is also reported as connectionReset.
    EXPECT_EQ(std::vector<SystemError::ErrorCode>{SystemError::connectionReset}, m_events.closeReasons);
}

TEST_F(ConnectionServer, parse_failure_keeps_generic_connection_open)
{
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    ASSERT_TRUE(client.send("!bad\necho after\n"));
    // The bad line fails alone: the one behind it in the same read is parsed and answered.
    EXPECT_EQ("after", client.readLine());
    ASSERT_TRUE(m_events.waitFor([this]() { return m_events.parserFailures == 1; }));
    ASSERT_TRUE(client.send("echo next\n"));
    EXPECT_EQ("next", client.readLine());
}

TEST_F(ConnectionServer, taken_socket_keeps_unparsed_bytes)
{
    startServer();
    TestClient client;
    ASSERT_TRUE(client.connect(m_address));
    // "take" ends in the middle of what was sent, so "left over" has normally been read already
    // when the socket changes hands, and the socket has to give it back.
    ASSERT_TRUE(client.send("take\nleft over"));
    ASSERT_TRUE(m_events.waitFor([this]() { return m_events.takenSocket != nullptr; }));
    std::unique_ptr<AbstractStreamSocket> socket;
    {
        std::lock_guard<std::mutex> lock(m_events.mutex);
        socket = std::move(m_events.takenSocket);
    }

    QByteArray buffer;
    std::promise<QByteArray> read;
    socket->readSomeAsync(&buffer,
        [&](SystemError::ErrorCode code, std::size_t) { EXPECT_EQ(0, code); read.set_value(buffer); });
    auto future = read.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ("left over", future.get());

    // Taken while its read was parsed, the socket gives none of that read's bytes again: the
    // next read has only what the peer sent afterwards.
    ASSERT_TRUE(client.send(" and more"));
    // Emptied so that the second result can hold nothing from the first read.
    buffer.clear();
    std::promise<QByteArray> next;
    socket->readSomeAsync(&buffer,
        [&](SystemError::ErrorCode code, std::size_t) { EXPECT_EQ(0, code); next.set_value(buffer); });
    auto nextFuture = next.get_future();
    ASSERT_EQ(std::future_status::ready, nextFuture.wait_for(kWait));
    EXPECT_EQ(" and more", nextFuture.get());
    socket->pleaseStopSync();
}

TEST_F(ConnectionServer, connections_closing_while_server_is_destroyed_close_once)
{
    startServer();
    constexpr int kCount = 40;
    // A list builds each client in place and does not move it when more are added, so TestClient
    // need not be movable.
    std::list<TestClient> clients;
    for (int i = 0; i < kCount; ++i)
    {
        clients.emplace_back();
        ASSERT_TRUE(clients.back().connect(m_address));
        ASSERT_TRUE(clients.back().send("echo x\n"));
        // The answer proves that the server has a connection for this client; without it, fewer
        // than kCount close handlers might be due.
        ASSERT_EQ("x", clients.back().readLine());
    }
    // Client closes now race with the server's destructor, so a connection may be closed from
    // either side, or from both at nearly the same time.
    std::thread closer([&clients]() { for (auto& client: clients) client.close(); });
    m_server.reset();
    closer.join();
    // No wait is needed: the destructor has finished all connections. A lost close would give less
    // than 40, a doubled one more.
    EXPECT_EQ(kCount, m_events.closeHandlerCalls.load());
}

TEST(MultiAddressServer, binds_port_zero_and_reports_real_port)
{
    Events events;
    MultiAddressServer<LineServer> server(&events);
    ASSERT_TRUE(server.bind(std::vector<SocketAddress>{SocketAddress("0.0.0.0:0")}, true));
    ASSERT_EQ(1u, server.listenerCount());
    ASSERT_EQ(1u, server.endpoints().size());
    EXPECT_NE(0, server.endpoints()[0].port());
    EXPECT_TRUE(server.listen(8));

    TestClient client;
    ASSERT_TRUE(client.connect(SocketAddress(HostAddress::localhost, server.endpoints()[0].port())));
    ASSERT_TRUE(client.send("echo ok\n"));
    EXPECT_EQ("ok", client.readLine());
}

TEST(MultiAddressServer, second_endpoint_in_use_fails_all_or_nothing)
{
    TcpServerSocket occupier;
    ASSERT_TRUE(occupier.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(occupier.listen(1));
    const SocketAddress busy = occupier.getLocalAddress();

    Events events;
    vela::test::LogCapture log(utils::log::Level::error);
    MultiAddressServer<LineServer> server(&events);
    // The free address comes first, so it can be bound before the busy one fails; the checks below
    // then show that the first listener was dropped as well.
    const std::list<SocketAddress> endpoints{SocketAddress::anyPrivateAddress, busy};
    EXPECT_FALSE(server.bind(endpoints, true));
    EXPECT_EQ(0u, server.listenerCount());
    EXPECT_TRUE(server.endpoints().empty());
    EXPECT_EQ(1, log.count("Failed to bind to address"));
    // Together with the count above, this shows that the one logged failure is that of the busy
    // address.
    EXPECT_EQ(1, log.count(QStringLiteral("Failed to bind to address %1. Address already in use").arg(busy.toString())));
    occupier.pleaseStopSync();
}

TEST(MultiAddressServer, empty_endpoint_list_gives_false)
{
    Events events;
    MultiAddressServer<LineServer> server(&events);
    EXPECT_FALSE(server.bind(std::vector<SocketAddress>{}, true));
    // With no listeners there is nothing that could fail, so listen() succeeds although bind()
    // returned false.
    EXPECT_TRUE(server.listen(8));
}

/** The embeddable connection hands copies of messages to its handler. */
class EmbeddableHolder:
    public StreamServerConnectionHolder<
        BaseStreamProtocolConnectionEmbeddable<LineMessage, LineParser, LineSerializer>>
{
};

TEST(EmbeddableConnection, forwards_messages_to_handler)
{
    using Connection = BaseStreamProtocolConnectionEmbeddable<LineMessage, LineParser, LineSerializer>;
    TcpServerSocket listener;
    ASSERT_TRUE(listener.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(listener.listen(1));
    std::promise<std::unique_ptr<AbstractStreamSocket>> accepted;
    listener.acceptAsync(
        [&](SystemError::ErrorCode, std::unique_ptr<AbstractStreamSocket> socket)
        {
            accepted.set_value(std::move(socket));
        });
    TestClient client;
    ASSERT_TRUE(client.connect(listener.getLocalAddress()));
    auto future = accepted.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));

    // Declared before the connection, which keeps a pointer to it, and so destroyed after it.
    EmbeddableHolder holder;
    auto connection = std::make_shared<Connection>(&holder, future.get());
    std::promise<QByteArray> received;
    // The handler is set before reading starts, so no message can arrive without one. It captures
    // a raw pointer: a shared pointer stored in the connection's own handler would keep the
    // connection alive forever.
    connection->setMessageHandler(
        [&received, raw = connection.get()](LineMessage message)
        {
            raw->sendMessage(LineMessage{"got " + message.text});
            received.set_value(message.text);
        });
    connection->startReadingConnection();
    ASSERT_TRUE(client.send("ping\n"));
    auto message = received.get_future();
    ASSERT_EQ(std::future_status::ready, message.wait_for(kWait));
    EXPECT_EQ("ping", message.get());
    EXPECT_EQ("got ping", client.readLine());
    // Stopped while the holder and the promise used by the handler still exist.
    connection->pleaseStopSync();
    listener.pleaseStopSync();
}

} // namespace vela::network::server::test
