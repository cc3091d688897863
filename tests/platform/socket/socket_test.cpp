/*
 * Drives real TCP and UDP sockets through connect, send, read, wait, peek and cancel, and checks
 * both the data and the error codes. The test thread starts an operation and blocks on a future,
 * while the completion handler runs on the socket's thread and fills the matching promise.
 * Handlers mostly capture test locals by reference, so a test must wait for an operation or stop
 * its socket before those locals go away. TCP tests share a fixture pair whose accepted end may be
 * wrapped in a buffered socket that serves injected bytes first.
 */
#include <chrono>
#include <future>
#include <tuple>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/socket/buffered_stream_socket.h"
#include "platform/socket/socket_factory.h"
#include "platform/socket/tcp_server_socket.h"
#include "platform/socket/tcp_socket.h"
#include "platform/socket/udp_socket.h"

namespace vela::network::test {

namespace {

// An upper limit, not a delay: a wait ends as soon as its future is ready, so a passing run never
// spends this time.
constexpr auto kWait = std::chrono::seconds(20);

// Takes the future by value so that callers can pass `promise.get_future()` directly. A timeout is
// only recorded as a failure; get() then goes on waiting, so the promise a handler refers to is
// not destroyed under it.
template<typename T>
T get(std::future<T> future)
{
    EXPECT_EQ(std::future_status::ready, future.wait_for(kWait));
    return future.get();
}

/** A connected pair: a client socket and the socket the server accepted. */
struct Pair
{
    TcpServerSocket server;
    std::unique_ptr<AbstractStreamSocket> client;
    // Null once a test has moved it into a BufferedStreamSocket that it keeps for itself.
    std::unique_ptr<AbstractStreamSocket> accepted;

    // Leaves the constructor only after both handlers have run, because both refer to promises
    // that are local to it. The accept is started before the connect, so it is already waiting
    // when the client arrives.
    Pair()
    {
        EXPECT_TRUE(server.setReuseAddrFlag(true));
        EXPECT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
        EXPECT_TRUE(server.listen(4));
        std::promise<std::unique_ptr<AbstractStreamSocket>> acceptedPromise;
        server.acceptAsync(
            [&](SystemError::ErrorCode code, std::unique_ptr<AbstractStreamSocket> socket)
            {
                EXPECT_EQ(SystemError::noError, code);
                acceptedPromise.set_value(std::move(socket));
            });
        client = SocketFactory::createStreamSocket();
        std::promise<SystemError::ErrorCode> connected;
        // The address is asked from the bound server, so no test depends on a fixed port number.
        client->connectAsync(server.getLocalAddress(),
            [&](SystemError::ErrorCode code) { connected.set_value(code); });
        EXPECT_EQ(SystemError::noError, get(connected.get_future()));
        accepted = get(acceptedPromise.get_future());
    }

    // Stops the sockets before the members are destroyed. Some tests have already stopped one end
    // themselves, so pleaseStopSync() is called twice on it and must allow that. Only `accepted`
    // is checked for null, since no test moves `client` away.
    ~Pair()
    {
        client->pleaseStopSync();
        if (accepted)
            accepted->pleaseStopSync();
        server.pleaseStopSync();
    }
};

/** Sends and waits for the completion (the buffer must live until then). */
void sendAll(AbstractStreamSocket* socket, const QByteArray& data)
{
    std::promise<SystemError::ErrorCode> sent;
    // Callers may pass a literal: the temporary QByteArray made from it lives until sendAll()
    // returns, which is after the completion. The byte count is not looked at here.
    socket->sendAsync(data, [&](SystemError::ErrorCode code, std::size_t) { sent.set_value(code); });
    EXPECT_EQ(SystemError::noError, get(sent.get_future()));
}

// Makes one read and returns the whole buffer, not just the new bytes: with "pre:" in it and
// "hello" arriving, the result is "pre:hello". A test that wants only the new bytes clears the
// buffer first.
QByteArray readSome(AbstractStreamSocket* socket, QByteArray* buffer)
{
    std::promise<QByteArray> done;
    socket->readSomeAsync(buffer,
        [&](SystemError::ErrorCode code, std::size_t)
        {
            EXPECT_EQ(SystemError::noError, code);
            // The buffer is copied inside the handler, so the test thread gets its value through
            // the promise.
            done.set_value(*buffer);
        });
    return get(done.get_future());
}

/** `io(socket)` on the socket's thread: its result, and the OS error after it. */
template<typename Io>
auto onItsThread(AbstractStreamSocket* socket, Io io)
{
    using Result = decltype(io(socket));
    // The error travels together with the value because the last OS error belongs to the thread
    // that made the call; the test thread would read its own instead.
    std::promise<std::pair<Result, SystemError::ErrorCode>> result;
    // The task refers to `io` and `result` on the caller's stack, which is valid because the
    // caller blocks below until the task has run. Call this from the test thread, not from the
    // socket's own.
    socket->post(
        [&]()
        {
            // Clears what an earlier call on this thread may have left, so that the reported error
            // comes from `io`.
            SystemError::setLastErrorCode(SystemError::noError);
            const Result value = io(socket);
            result.set_value({value, SystemError::getLastOSErrorCode()});
        });
    return get(result.get_future());
}

/** readAvailable() on the socket's thread: the count, and the error when it is negative. */
std::pair<std::ptrdiff_t, SystemError::ErrorCode> readAvailableOnItsThread(
    AbstractStreamSocket* socket, QByteArray* buffer)
{
    return onItsThread(socket, [buffer](AbstractStreamSocket* s) { return s->readAvailable(buffer); });
}

// Waits until a read would not block, without taking any bytes. Tests call it between sendAll()
// and readAvailable(), because a completed send does not mean that the bytes have reached the
// other end.
void waitReadable(AbstractStreamSocket* socket)
{
    std::promise<SystemError::ErrorCode> readable;
    socket->waitReadableAsync([&](SystemError::ErrorCode code) { readable.set_value(code); });
    EXPECT_EQ(SystemError::noError, get(readable.get_future()));
}

} // namespace

TEST(TcpSocket, sends_and_reads_appending_into_spare_capacity)
{
    Pair pair;
    // The client's own address must be the one the server sees as its peer, which proves that the
    // two sockets are ends of one connection.
    EXPECT_EQ(pair.client->getLocalAddress(), pair.accepted->getForeignAddress());
    const QByteArray message("hello");
    std::promise<std::size_t> sent;
    pair.client->sendAsync(message,
        [&](SystemError::ErrorCode code, std::size_t count) { EXPECT_EQ(0, code); sent.set_value(count); });
    EXPECT_EQ(5u, get(sent.get_future()));

    QByteArray buffer("pre:");
    // Of at least 64 bytes 4 are taken by "pre:", so the 5 bytes of "hello" fit behind them
    // without the buffer growing.
    buffer.reserve(64);
    EXPECT_EQ("pre:hello", readSome(pair.accepted.get(), &buffer));
}

TEST(TcpSocket, end_of_stream_is_zero_bytes_read)
{
    Pair pair;
    pair.client->pleaseStopSync();
    QByteArray buffer;
    std::promise<std::pair<int, std::size_t>> done;
    pair.accepted->readSomeAsync(&buffer,
        [&](SystemError::ErrorCode code, std::size_t count) { done.set_value({code, count}); });
    // Code 0 with count 0 is how a finished stream is reported. A reader must therefore check the
    // count as well as the code, or it would go on reading forever.
    EXPECT_EQ((std::pair<int, std::size_t>(0, 0)), get(done.get_future()));
}

TEST(TcpSocket, keep_alive_options_reach_the_kernel)
{
    Pair pair;
    // Three different numbers, so that a mix-up of idle time, interval and probe count would show
    // in the values read back below.
    ASSERT_TRUE(pair.accepted->setKeepAlive(KeepAliveOptions(std::chrono::seconds(7), std::chrono::seconds(5), 4)));
    // The cast holds because Pair leaves the accepted TcpSocket unwrapped; it would be wrong after
    // a test has put a BufferedStreamSocket in its place.
    const int fd = static_cast<TcpSocket*>(pair.accepted.get())->nativeHandle();
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length));
    EXPECT_EQ(1, value);
    ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length));
    EXPECT_EQ(7, value);
    ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length));
    EXPECT_EQ(5, value);
    ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &length));
    EXPECT_EQ(4, value);
    // An empty optional turns keep-alive off; only the on/off switch is read back afterwards, not
    // the three numbers.
    ASSERT_TRUE(pair.accepted->setKeepAlive(boost::none));
    ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length));
    EXPECT_EQ(0, value);
}

TEST(TcpSocket, cancelled_read_and_timer_complete_only_as_interrupted)
{
    Pair pair;
    QByteArray buffer;
    // Atomic because the handlers count on the socket's thread while the test thread reads.
    // `calls` collects every outcome that must not happen: a read that ends in any way but
    // interrupted, and a timer that fires.
    std::atomic<int> calls{0};
    std::atomic<int> interrupted{0};
    // Nothing has been sent yet, so this read is still pending when it is cancelled.
    pair.accepted->readSomeAsync(&buffer,
        [&](SystemError::ErrorCode code, std::size_t)
        {
            if (code == SystemError::interrupted)
                ++interrupted;
            else
                ++calls;
        });
    pair.accepted->registerTimer(std::chrono::milliseconds(1), [&]() { ++calls; });
    pair.accepted->cancelIOSync();
    // The cancelled read has completed, once, before cancelIOSync() returned.
    EXPECT_EQ(1, interrupted.load());

    // Data that arrives afterwards is read by the next read only.
    sendAll(pair.client.get(), "x");
    // A buffer of its own: if the cancelled read were still active, "x" would land in the first
    // buffer and be missing here.
    QByteArray second;
    EXPECT_EQ("x", readSome(pair.accepted.get(), &second));
    // Checked again after a full send and read, which gives a leftover timer or a second
    // completion of the old read a chance to show up.
    EXPECT_EQ(0, calls.load());
    EXPECT_EQ(1, interrupted.load());
}

TEST(TcpSocket, wait_readable_leaves_the_bytes_to_the_next_read)
{
    Pair pair;
    // Counts completions with any code other than interrupted, so it has to stay 0 to the end.
    std::atomic<int> cancelledCalls{0};
    std::atomic<int> interruptedCalls{0};
    pair.accepted->waitReadableAsync(
        [&](SystemError::ErrorCode code)
        {
            if (code == SystemError::interrupted)
                ++interruptedCalls;
            else
                ++cancelledCalls;
        });
    pair.accepted->cancelIOSync();
    EXPECT_EQ(1, interruptedCalls.load());

    std::promise<SystemError::ErrorCode> readable;
    // Started before the send, so the wait has to be ended by the arriving bytes rather than find
    // them there.
    pair.accepted->waitReadableAsync([&](SystemError::ErrorCode code) { readable.set_value(code); });
    sendAll(pair.client.get(), "ping");
    EXPECT_EQ(SystemError::noError, get(readable.get_future()));
    QByteArray buffer;
    // All 4 bytes are still there: the wait reported them but took none.
    EXPECT_EQ("ping", readSome(pair.accepted.get(), &buffer));

    // The end of the stream is readable too: the read that follows gets 0 bytes.
    pair.client->pleaseStopSync();
    // A promise can be set only once, so this second wait needs its own.
    std::promise<SystemError::ErrorCode> ended;
    pair.accepted->waitReadableAsync([&](SystemError::ErrorCode code) { ended.set_value(code); });
    EXPECT_EQ(SystemError::noError, get(ended.get_future()));
    EXPECT_EQ(0, cancelledCalls.load());
    EXPECT_EQ(1, interruptedCalls.load());
}

TEST(TcpSocket, read_available_takes_what_waits_without_waiting)
{
    Pair pair;
    QByteArray buffer("x");
    // With nothing queued the call returns -1 at once with wouldBlock and leaves "x" in the buffer
    // untouched. This differs from 0, which means the end of the stream.
    auto [count, error] = readAvailableOnItsThread(pair.accepted.get(), &buffer);
    EXPECT_EQ(-1, count);
    EXPECT_EQ(SystemError::wouldBlock, error);
    EXPECT_EQ("x", buffer);

    sendAll(pair.client.get(), "ping");
    waitReadable(pair.accepted.get());
    std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &buffer);
    EXPECT_EQ(4, count);
    EXPECT_EQ("xping", buffer); //< appended behind what the buffer held

    // Bytes injected in front of a socket come first, then the socket's own.
    auto buffered = std::make_unique<BufferedStreamSocket>(std::move(pair.accepted));
    // The wrapper goes back into the pair so that ~Pair() stops it like a plain socket. Moving the
    // old pointer into the wrapper had left `accepted` null.
    pair.accepted = std::move(buffered);
    static_cast<BufferedStreamSocket*>(pair.accepted.get())->injectRecvData("early ", BufferedStreamSocket::Inject::replace);
    sendAll(pair.client.get(), "late");
    buffer.clear();
    std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &buffer);
    // Only the 6 injected bytes, even if "late" has already arrived: one call does not join
    // injected bytes with those of the socket.
    EXPECT_EQ(6, count);
    waitReadable(pair.accepted.get());
    std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &buffer);
    EXPECT_EQ(4, count);
    // The buffer was not cleared between the two calls, so 6 and 4 bytes add up to the whole text
    // in order.
    EXPECT_EQ("early late", buffer);

    // The end of the stream reads as 0 bytes.
    pair.client->pleaseStopSync();
    waitReadable(pair.accepted.get());
    std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &buffer);
    EXPECT_EQ(0, count);
}

TEST(TcpSocket, bytes_left_by_a_read_that_filled_its_buffer_are_read_without_new_ones)
{
    // Waits rely on the events of arriving bytes once the socket has been read empty. A read
    // that filled its buffer leaves bytes that no further event announces: the next wait and the
    // next read must find them all the same. Each send is one segment on loopback, so that no
    // later event comes to the rescue.
    Pair pair;
    // Both rounds use the same connection, so each must read everything it sent, or the next would
    // start with leftovers.
    for (const bool readThroughEventLoop: {false, true})
    {
        SCOPED_TRACE(readThroughEventLoop ? "read" : "wait, then read available");
        QByteArray buffer;
        buffer.reserve(16);
        // reserve() may give more than the 16 bytes asked for, so the real room is measured. With
        // a capacity of 16, for example, 26 bytes are sent, the first read takes 16 and 10 stay
        // queued.
        const int room = static_cast<int>(buffer.capacity());
        const QByteArray sent(room + 10, readThroughEventLoop ? 'r' : 'w');
        sendAll(pair.client.get(), sent);

        waitReadable(pair.accepted.get());
        auto [count, error] = readAvailableOnItsThread(pair.accepted.get(), &buffer);
        // Fatal, because the rest of the round makes sense only if this read filled the buffer
        // exactly and left 10 bytes behind.
        ASSERT_EQ(room, count) << error;

        if (readThroughEventLoop)
        {
            // The buffer is full at this point, so the read has to make room itself before it can
            // append the last 10 bytes.
            EXPECT_EQ(sent, readSome(pair.accepted.get(), &buffer));
            continue;
        }
        waitReadable(pair.accepted.get());
        std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &buffer);
        EXPECT_EQ(10, count) << error;
        EXPECT_EQ(sent, buffer);
    }

    // Read empty, the socket is readable again only when bytes come.
    QByteArray buffer;
    // Proves that the two rounds left nothing behind, so the wait below can be ended only by the
    // new bytes.
    auto [count, error] = readAvailableOnItsThread(pair.accepted.get(), &buffer);
    EXPECT_EQ(-1, count);
    std::promise<SystemError::ErrorCode> readable;
    pair.accepted->waitReadableAsync([&](SystemError::ErrorCode code) { readable.set_value(code); });
    sendAll(pair.client.get(), "late");
    EXPECT_EQ(SystemError::noError, get(readable.get_future()));
    std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &buffer);
    EXPECT_EQ(4, count);
}

TEST(TcpSocket, peeked_bytes_stay_queued_until_dropped_and_a_drop_takes_exactly_them)
{
    Pair pair;
    // Both helpers look up `pair.accepted` when they are called, not when they are created, so
    // they keep working after the socket has been wrapped further down.
    const auto peek =
        [&](QByteArray* buffer)
        { return onItsThread(pair.accepted.get(), [buffer](AbstractStreamSocket* s) { return s->peekAvailable(buffer); }); };
    const auto drop =
        [&](std::size_t size)
        { return onItsThread(pair.accepted.get(), [size](AbstractStreamSocket* s) { return s->dropPeeked(size); }); };

    QByteArray buffer;
    EXPECT_EQ(-1, peek(&buffer).first);
    sendAll(pair.client.get(), "first");
    waitReadable(pair.accepted.get());
    // Peeking appends like a read does, which is why the second peek uses another buffer: this one
    // would end up as "firstfirst".
    EXPECT_EQ(5, peek(&buffer).first);
    EXPECT_EQ("first", buffer);

    // Still queued: peeked again, and readable again (a wait completes without new bytes).
    QByteArray again;
    EXPECT_EQ(5, peek(&again).first);
    EXPECT_EQ("first", again);
    waitReadable(pair.accepted.get());

    // The drop takes those bytes only; what came behind them is read next, once.
    sendAll(pair.client.get(), "second");
    // Up to 11 bytes, "first" and "second", may be queued at this moment. Dropping 5 removes
    // exactly the peeked ones and leaves the 6 that were never looked at.
    EXPECT_TRUE(drop(5).first);
    waitReadable(pair.accepted.get());
    QByteArray next;
    auto [count, error] = readAvailableOnItsThread(pair.accepted.get(), &next);
    EXPECT_EQ(6, count) << error;
    EXPECT_EQ("second", next);
    // Nothing is left: had the drop been too short or a byte been delivered twice, this would
    // return a count instead of -1.
    std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &next);
    EXPECT_EQ(-1, count);
    EXPECT_EQ(SystemError::wouldBlock, error);

    // A drop of more than is queued fails: the bytes it was told of are not there.
    const auto [dropped, dropError] = drop(1);
    EXPECT_FALSE(dropped);
    EXPECT_NE(SystemError::noError, dropError);

    // A socket with injected bytes does not peek (they are read instead); without them it peeks
    // and drops through to its socket.
    auto buffered = std::make_unique<BufferedStreamSocket>(std::move(pair.accepted));
    buffered->injectRecvData("early", BufferedStreamSocket::Inject::replace);
    pair.accepted = std::move(buffered);
    QByteArray viaBuffered;
    // notSupported tells the caller to fall back to readAvailable(), which then hands out the 5
    // injected bytes and makes peeking possible again.
    const auto [refused, refusedError] = peek(&viaBuffered);
    EXPECT_EQ(-1, refused);
    EXPECT_EQ(SystemError::notSupported, refusedError);
    std::tie(count, error) = readAvailableOnItsThread(pair.accepted.get(), &viaBuffered);
    EXPECT_EQ(5, count);
    sendAll(pair.client.get(), "late");
    waitReadable(pair.accepted.get());
    EXPECT_EQ(4, peek(&viaBuffered).first);
    // The peek appended its 4 bytes behind the 5 that readAvailable() had put there.
    EXPECT_EQ("earlylate", viaBuffered);
    EXPECT_TRUE(drop(4).first);

    // Dropped before the close, nothing is left unread: the peer sees the stream end, not a reset.
    pair.accepted->pleaseStopSync();
    QByteArray end;
    std::promise<std::pair<SystemError::ErrorCode, std::size_t>> ended;
    // Code 0 with 0 bytes is an orderly end. TCP may answer a close with unread data by a reset,
    // which would arrive here as an error.
    pair.client->readSomeAsync(&end,
        [&](SystemError::ErrorCode code, std::size_t size) { ended.set_value({code, size}); });
    const auto [endCode, endSize] = get(ended.get_future());
    EXPECT_EQ(SystemError::noError, endCode);
    EXPECT_EQ(0u, endSize);
}

TEST(TcpSocket, connect_to_closed_port_is_refused)
{
    // Binds only to obtain a port that was free a moment ago, then gives it up. The address is
    // copied before the stop, while the socket can still report it.
    TcpServerSocket server;
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    const SocketAddress address = server.getLocalAddress();
    server.pleaseStopSync();
    auto client = SocketFactory::createStreamSocket();
    std::promise<SystemError::ErrorCode> connected;
    client->connectAsync(address, [&](SystemError::ErrorCode code) { connected.set_value(code); });
    EXPECT_EQ(SystemError::connectionRefused, get(connected.get_future()));
}

TEST(TcpServerSocket, bind_to_address_in_use_fails)
{
    TcpServerSocket first;
    ASSERT_TRUE(first.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(first.listen(1));
    TcpServerSocket second;
    // The reuse flag does not help here, because the first socket is listening on that very
    // address.
    ASSERT_TRUE(second.setReuseAddrFlag(true));
    EXPECT_FALSE(second.bind(first.getLocalAddress()));
    // Read straight after the failed bind, before another system call on this thread can replace
    // the error.
    EXPECT_EQ(SystemError::addressInUse, SystemError::getLastOSErrorCode());
}

TEST(SocketFactory, ssl_is_refused_clearly)
{
    EXPECT_THROW(SocketFactory::createStreamServerSocket(true, NatTraversalSupport::disabled), std::runtime_error);
    // Asking for NAT traversal is no reason to refuse: without SSL a server socket is still
    // created.
    EXPECT_NE(nullptr, SocketFactory::createStreamServerSocket(false, NatTraversalSupport::enabled));
}

TEST(BufferedStreamSocket, injected_bytes_are_read_first)
{
    Pair pair;
    // Leaves `pair.accepted` null, so ~Pair() skips it and the test has to stop the wrapper itself
    // at the end.
    auto buffered = std::make_unique<BufferedStreamSocket>(std::move(pair.accepted));
    buffered->injectRecvData("early ", BufferedStreamSocket::Inject::replace);
    // Sent before the first read, so the order seen below comes from the injection and not from
    // the timing.
    sendAll(pair.client.get(), "late");
    QByteArray buffer;
    EXPECT_EQ("early ", readSome(buffered.get(), &buffer));
    buffer.clear();
    EXPECT_EQ("late", readSome(buffered.get(), &buffer));
    buffered->pleaseStopSync();
}

TEST(BufferedStreamSocket, injected_bytes_are_readable_at_once)
{
    Pair pair;
    auto buffered = std::make_unique<BufferedStreamSocket>(std::move(pair.accepted));
    buffered->injectRecvData("early", BufferedStreamSocket::Inject::replace);
    // Nothing has been sent: only the injected bytes make the socket readable.
    std::promise<SystemError::ErrorCode> readable;
    // The wait must complete from the wrapper's own bytes; passed straight on to the socket it
    // would find nothing, as the client stays silent.
    buffered->waitReadableAsync([&](SystemError::ErrorCode code) { readable.set_value(code); });
    EXPECT_EQ(SystemError::noError, get(readable.get_future()));
    QByteArray buffer;
    EXPECT_EQ("early", readSome(buffered.get(), &buffer));
    buffered->pleaseStopSync();
}

TEST(UdpSocket, send_to_and_recv_from_with_reuse_port)
{
    UdpSocket first;
    // Set before bind(), where the system decides whether the port may be shared. Each of the
    // sharing sockets needs the flag, as `withoutFlag` shows below.
    ASSERT_TRUE(first.setReusePortFlag(true));
    ASSERT_TRUE(first.bind(SocketAddress::anyPrivateAddress));
    const SocketAddress address = first.getLocalAddress();
    ASSERT_NE(0, address.port());
    UdpSocket second;
    ASSERT_TRUE(second.setReusePortFlag(true));
    ASSERT_TRUE(second.bind(address)) << "SO_REUSEPORT lets a second socket share the port";
    UdpSocket withoutFlag;
    EXPECT_FALSE(withoutFlag.bind(address));

    UdpSocket sender;
    // Bound explicitly so that its address is known and can be compared with the source address
    // the receiver reports.
    ASSERT_TRUE(sender.bind(SocketAddress::anyPrivateAddress));
    const QByteArray datagram("ping");
    std::promise<std::size_t> sent;
    sender.sendToAsync(datagram, address,
        [&](SystemError::ErrorCode code, std::size_t count) { EXPECT_EQ(0, code); sent.set_value(count); });
    EXPECT_EQ(4u, get(sent.get_future()));

    // Either socket of the port may get it.
    std::promise<std::pair<SocketAddress, QByteArray>> received;
    // Lets only the first datagram set the promise, since a second set_value() would throw.
    std::atomic<bool> once{false};
    // One buffer for each socket, because both reads are pending at the same time.
    QByteArray buffers[2];
    UdpSocket* sockets[2] = {&first, &second};
    for (int i = 0; i < 2; ++i)
    {
        sockets[i]->recvFromAsync(&buffers[i],
            [&, i](SystemError::ErrorCode code, SocketAddress from, std::size_t)
            {
                if (code == SystemError::interrupted)
                    return; //< the socket that got nothing, stopped at the end
                EXPECT_EQ(0, code);
                if (!once.exchange(true))
                    received.set_value({from, buffers[i]});
            });
    }
    auto result = get(received.get_future());
    EXPECT_EQ(sender.getLocalAddress(), result.first);
    EXPECT_EQ("ping", result.second);
    // One read is still pending. The buffers and the promise were declared after the sockets and
    // would be destroyed first, so both sockets are stopped while these still exist.
    first.pleaseStopSync();
    second.pleaseStopSync();
}

} // namespace vela::network::test
