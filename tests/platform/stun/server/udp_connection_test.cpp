#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio_thread_pool.h"
#include "platform/stun/message_dispatcher.h"
#include "platform/stun/message_serializer.h"
#include "platform/stun/server/udp_server.h"
#include "platform/stun/server/udp_server_worker.h"
#include "stun_test_client.h"
#include "tests/support/socket_inspection.h"

namespace vela::stun::test {

namespace {

constexpr auto kWait = std::chrono::seconds(20);
/** Answered by the test's handler only. */
constexpr int kSlowMethod = 0x7A2;

/** A request as the handler saw it on the I/O thread. */
struct Received
{
    std::weak_ptr<AbstractServerConnection> connection; //< kept weakly for the whole test
    SocketAddress source; //< getSourceAddress() when the request arrived
    QByteArray transactionId; //< of the request
};

/**
 * The handler of a slow service: takes each request on the I/O thread, keeps its connection
 * object weakly for good (and strongly for every fifth request), and leaves the answer to other
 * threads.
 */
class SlowService
{
public:
    explicit SlowService(MessageDispatcher* dispatcher)
    {
        dispatcher->registerRequestProcessor(kSlowMethod,
            [this](std::shared_ptr<AbstractServerConnection> connection, Message request)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back({connection, connection->getSourceAddress(), request.header.transactionId});
                if (m_received.size() % 5 == 0)
                    m_kept.push_back(connection);
                m_toAnswer.emplace_back(std::move(connection), std::move(request.header.transactionId));
                m_condition.notify_all();
            });
    }

    ~SlowService() { stop(); }

    /** Answering and checking threads. */
    void start(int answerers, int checkers)
    {
        for (int i = 0; i < answerers; ++i)
            m_threads.emplace_back([this]() { answer(); });
        for (int i = 0; i < checkers; ++i)
            m_threads.emplace_back([this]() { check(); });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
            m_condition.notify_all();
        }
        for (auto& thread: m_threads)
            thread.join();
        m_threads.clear();
    }

    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::vector<Received>(m_received.begin(), m_received.end());
    }

    void dropKept()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.clear();
    }

    int addressChecks() const { return m_addressChecks; }
    int wrongAddresses() const { return m_wrongAddresses; }

private:
    void answer()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_condition.wait(lock, [this]() { return m_stopped || !m_toAnswer.empty(); });
            if (m_toAnswer.empty())
                return;
            auto [connection, transactionId] = std::move(m_toAnswer.front());
            m_toAnswer.pop_front();
            lock.unlock();
            connection->sendMessage(Message(Header(MessageClass::successResponse, kSlowMethod, transactionId)));
            connection.reset();
            lock.lock();
        }
    }

    /** Reads the source of every object still alive, as a report does, from its own thread. */
    void check()
    {
        std::size_t next = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopped)
        {
            const std::vector<Received> snapshot(m_received.begin(), m_received.end());
            lock.unlock();
            for (std::size_t i = 0; i < snapshot.size(); ++i)
            {
                // Each pass starts elsewhere so that new and old objects are both looked at early.
                const Received& entry = snapshot[(next + i) % snapshot.size()];
                if (const auto connection = entry.connection.lock())
                {
                    ++m_addressChecks;
                    if (connection->getSourceAddress() != entry.source)
                        ++m_wrongAddresses;
                }
            }
            next += 7;
            lock.lock();
            m_condition.wait_for(lock, std::chrono::milliseconds(1),
                [this, count = snapshot.size()]() { return m_stopped || m_received.size() != count; });
        }
    }

    std::mutex m_mutex; //< guards the lists and m_stopped
    std::condition_variable m_condition; //< new request or stop
    bool m_stopped = false;
    std::deque<Received> m_received;
    std::vector<std::shared_ptr<AbstractServerConnection>> m_kept;
    std::deque<std::pair<std::shared_ptr<AbstractServerConnection>, QByteArray>> m_toAnswer;
    std::vector<std::thread> m_threads;
    std::atomic<int> m_addressChecks{0};
    std::atomic<int> m_wrongAddresses{0};
};

} // namespace

TEST(UdpServerConnection, held_connection_keeps_addressing_the_sender_of_its_request)
{
    constexpr int kSenders = 48;
    constexpr int kRequestsPerSender = 30;

    MessageDispatcher dispatcher;
    SlowService service(&dispatcher);
    service.start(/*answerers*/ 3, /*checkers*/ 2);
    UdpServer server(&dispatcher);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(server.listen());
    const SocketAddress address = server.address();

    struct Sender
    {
        UdpTestClient client;
        std::set<QByteArray> sent; //< transaction ids of this sender's requests
        int answered = 0; //< answers to this sender's own requests
        int foreign = 0; //< messages that belong to another sender's request
    };
    std::list<Sender> senders(kSenders);

    // All senders at once, each with one request on the way at a time.
    std::vector<std::thread> threads;
    for (auto& sender: senders)
    {
        threads.emplace_back(
            [&sender, address]()
            {
                for (int i = 0; i < kRequestsPerSender; ++i)
                {
                    const Message request(Header(MessageClass::request, kSlowMethod));
                    sender.sent.insert(request.header.transactionId);
                    if (!sender.client.sendTo(request, address))
                        return;
                    for (;;)
                    {
                        const auto message = sender.client.receive();
                        if (!message)
                            return;
                        if (sender.sent.count(message->header.transactionId) == 0)
                        {
                            ++sender.foreign;
                            continue;
                        }
                        if (message->header.transactionId == request.header.transactionId)
                        {
                            ++sender.answered;
                            break;
                        }
                    }
                }
            });
    }
    for (auto& thread: threads)
        thread.join();
    service.stop();
    // The I/O threads are done with every request (and drop their own references to them);
    // answers can still be sent.
    server.stopReceivingMessagesSync();

    for (const auto& sender: senders)
    {
        EXPECT_EQ(kRequestsPerSender, sender.answered) << sender.client.localAddress().toString().toStdString();
        EXPECT_EQ(0, sender.foreign) << sender.client.localAddress().toString().toStdString();
    }
    EXPECT_GT(service.addressChecks(), 0);
    EXPECT_EQ(0, service.wrongAddresses());

    // Late messages through every object that is still alive go to the sender of its request.
    const auto received = service.received();
    ASSERT_EQ(static_cast<std::size_t>(kSenders * kRequestsPerSender), received.size());
    std::map<SocketAddress, int> lateExpected;
    std::vector<std::thread> lateSenders;
    std::vector<std::shared_ptr<AbstractServerConnection>> alive;
    for (const auto& entry: received)
    {
        if (auto connection = entry.connection.lock())
        {
            EXPECT_EQ(entry.source.toString().toStdString(), connection->getSourceAddress().toString().toStdString());
            ++lateExpected[entry.source];
            alive.push_back(std::move(connection));
        }
    }
    EXPECT_EQ(received.size() / 5, alive.size()) << "only the strongly kept objects live on";
    for (int t = 0; t < 2; ++t)
    {
        lateSenders.emplace_back(
            [&alive, &received, t]()
            {
                for (std::size_t i = static_cast<std::size_t>(t); i < alive.size(); i += 2)
                {
                    // The transaction id of the request the object was made for.
                    QByteArray transactionId;
                    for (const auto& entry: received)
                    {
                        if (!entry.connection.owner_before(alive[i]) && !alive[i].owner_before(entry.connection))
                            transactionId = entry.transactionId;
                    }
                    alive[i]->sendMessage(Message(Header(MessageClass::indication, kSlowMethod, transactionId)));
                }
            });
    }
    for (auto& thread: lateSenders)
        thread.join();

    for (auto& sender: senders)
    {
        const int expected = lateExpected[sender.client.localAddress()];
        for (int i = 0; i < expected; ++i)
        {
            const auto message = sender.client.receive();
            ASSERT_TRUE(message) << sender.client.localAddress().toString().toStdString();
            EXPECT_EQ(MessageClass::indication, message->header.messageClass);
            EXPECT_EQ(1U, sender.sent.count(message->header.transactionId))
                << "a late message reached another sender";
        }
    }

    alive.clear();
    service.dropKept();
    server.pleaseStopSync();
}

TEST(UdpServerConnection, answer_given_on_another_io_thread_leaves_from_that_thread_socket)
{
    auto& pool = network::aio::AioThreadPool::instance();
    if (pool.size() < 2)
        GTEST_SKIP() << "needs two I/O threads";

    MessageDispatcher dispatcher;
    std::promise<std::shared_ptr<AbstractServerConnection>> receivedPromise;
    dispatcher.registerRequestProcessor(kSlowMethod,
        [&receivedPromise](std::shared_ptr<AbstractServerConnection> connection, Message /*request*/)
        {
            receivedPromise.set_value(std::move(connection));
        });
    UdpServer server(&dispatcher);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(server.listen());

    UdpTestClient client;
    const Message request(Header(MessageClass::request, kSlowMethod));
    ASSERT_TRUE(client.sendTo(request, server.address()));
    auto received = receivedPromise.get_future();
    ASSERT_EQ(std::future_status::ready, received.wait_for(kWait));
    const std::shared_ptr<AbstractServerConnection> connection = received.get();

    // The thread of the socket that took the request is held busy meanwhile.
    network::aio::AbstractAioThread* const receiving = connection->getAioThread();
    network::aio::AbstractAioThread* other = nullptr;
    for (std::size_t i = 0; i < pool.size() && !other; ++i)
        other = pool.thread(i) == receiving ? nullptr : pool.thread(i);
    std::promise<void> release;
    std::promise<void> held;
    receiving->post(
        [&release, &held]()
        {
            held.set_value();
            release.get_future().wait();
        });
    held.get_future().wait();

    // Without a handler, whole and encoded answers leave from the other thread's socket, from
    // the same address.
    const Message whole(Header(MessageClass::successResponse, kSlowMethod, request.header.transactionId));
    const Message encodedSource(Header(MessageClass::indication, kSlowMethod, request.header.transactionId));
    const auto encoded = EncodedMessage::encode(encodedSource);
    ASSERT_TRUE(encoded);
    other->post(
        [connection, whole, encoded, transactionId = request.header.transactionId]()
        {
            connection->sendMessage(whole);
            connection->sendEncoded(*encoded, transactionId);
        });
    for (const MessageClass expected: {MessageClass::successResponse, MessageClass::indication})
    {
        SocketAddress from;
        const auto answer = client.receive(&from);
        ASSERT_TRUE(answer) << "an answer waited for the busy thread";
        EXPECT_EQ(expected, answer->header.messageClass);
        EXPECT_EQ(request.header.transactionId, answer->header.transactionId);
        EXPECT_EQ(server.address().toString().toStdString(), from.toString().toStdString());
    }

    // An answer with a handler still goes through the receiving socket: its handler is owed on
    // the connection's thread.
    std::promise<bool> handlerThread;
    other->post(
        [connection, whole, receiving, &handlerThread]()
        {
            connection->sendMessage(whole,
                [receiving, &handlerThread](SystemError::ErrorCode)
                {
                    handlerThread.set_value(receiving->isInSelfThread());
                });
        });
    release.set_value();
    auto handled = handlerThread.get_future();
    ASSERT_EQ(std::future_status::ready, handled.wait_for(kWait));
    EXPECT_TRUE(handled.get()) << "the handler ran on another thread than the connection's";
    ASSERT_TRUE(client.receive());

    server.pleaseStopSync();
}

TEST(UdpServer, sockets_on_other_threads_read_from_a_socket_that_is_behind)
{
    // The kernel gives each sender to one socket of the server. When that socket's thread is
    // busy with a whole batch, the other threads read and answer what waits behind it.
    auto& pool = network::aio::AioThreadPool::instance();
    if (pool.size() < 2)
        GTEST_SKIP() << "needs two I/O threads";

    std::mutex mutex;
    network::aio::AbstractAioThread* owner = nullptr; //< the thread of the client's socket
    bool holdOwner = false; //< the next request on the owner's thread waits for `release`
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::map<QByteArray, network::aio::AbstractAioThread*> answeredOn;

    MessageDispatcher dispatcher;
    dispatcher.registerRequestProcessor(kSlowMethod,
        [&](std::shared_ptr<AbstractServerConnection> connection, Message request)
        {
            network::aio::AbstractAioThread* const thread = connection->getAioThread();
            bool hold = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!owner)
                    owner = thread;
                hold = holdOwner && thread == owner;
                if (hold)
                    holdOwner = false;
                answeredOn[request.header.transactionId] = thread;
            }
            if (hold)
            {
                held.set_value();
                released.wait();
            }
            connection->sendMessage(
                Message(Header(MessageClass::successResponse, kSlowMethod, request.header.transactionId)));
        });
    UdpServer server(&dispatcher);
    ASSERT_TRUE(server.bind(SocketAddress::anyPrivateAddress));
    ASSERT_TRUE(server.listen());
    std::promise<void> ownerGoes;
    std::once_flag ownerGone;
    std::once_flag releasedOnce;
    const auto letOwnerGo = [&]() { std::call_once(ownerGone, [&]() { ownerGoes.set_value(); }); };
    const auto releaseOwner = [&]() { std::call_once(releasedOnce, [&]() { release.set_value(); }); };
    // A failed check leaves no thread waiting: the server could not stop.
    const std::shared_ptr<void> openAtExit(nullptr, [&](void*) { letOwnerGo(); releaseOwner(); });

    // A first request shows which socket the client's datagrams go to.
    UdpTestClient client;
    ASSERT_TRUE(client.sendTo(Message(Header(MessageClass::request, kSlowMethod)), server.address()));
    ASSERT_TRUE(client.receive());

    // While the owner's thread is kept from reading, more than a batch queues on its socket.
    network::aio::AbstractAioThread* ownerThread = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ownerThread = owner;
    }
    std::promise<void> ownerStopped;
    ownerThread->post(
        [&ownerStopped, goes = ownerGoes.get_future()]()
        {
            ownerStopped.set_value();
            goes.wait();
        });
    ownerStopped.get_future().wait();
    constexpr int kBehind = 16;
    std::vector<QByteArray> sent;
    for (int i = 0; i < UdpServerWorker::kBatchSize + kBehind; ++i)
    {
        const Message request(Header(MessageClass::request, kSlowMethod));
        sent.push_back(request.header.transactionId);
        ASSERT_TRUE(client.sendTo(request, server.address()));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdOwner = true;
    }
    // The owner reads a whole batch and is held by its first request: what waits behind it is
    // answered by the others meanwhile.
    letOwnerGo();
    ASSERT_EQ(std::future_status::ready, held.get_future().wait_for(kWait));
    std::set<QByteArray> answered;
    for (int i = 0; i < kBehind; ++i)
    {
        SocketAddress from;
        const auto answer = client.receive(&from);
        ASSERT_TRUE(answer) << "datagrams waited for the busy thread, " << i << " answered";
        EXPECT_EQ(server.address().toString().toStdString(), from.toString().toStdString());
        answered.insert(answer->header.transactionId);
    }
    for (int i = UdpServerWorker::kBatchSize; i < UdpServerWorker::kBatchSize + kBehind; ++i)
        EXPECT_EQ(1u, answered.count(sent[i])) << "request " << i << " was not among the first answered";
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = UdpServerWorker::kBatchSize; i < UdpServerWorker::kBatchSize + kBehind; ++i)
            EXPECT_NE(ownerThread, answeredOn[sent[i]]) << "request " << i;
    }

    // Released, the owner answers the rest of its batch: every request once.
    releaseOwner();
    for (int i = 0; i < UdpServerWorker::kBatchSize; ++i)
    {
        const auto answer = client.receive();
        ASSERT_TRUE(answer) << i;
        EXPECT_TRUE(answered.insert(answer->header.transactionId).second) << "answered twice";
    }
    EXPECT_EQ(sent.size(), answered.size());

    server.pleaseStopSync();
}

TEST(UdpServer, every_sender_reaches_a_receiving_socket_and_answers_leave_from_the_server_address)
{
    // Answers leave from sockets of their own, bound to the same address after the receiving
    // ones; they drop whatever reaches them. A datagram that the kernel gave one of them would be
    // lost: many senders show that every one goes to a receiving socket.
    struct Case
    {
        const char* name;
        const char* server; //< bound to
        const char* client; //< clients bound to
        const char* destination; //< host the clients send to
    };
    const Case cases[] = {
        {"IPv4", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
        {"IPv6", "[::1]:0", "[::1]:0", "::1"},
        {"IPv4 to a dual-stack socket", "[::]:0", "127.0.0.1:0", "127.0.0.1"},
    };
    constexpr int kSenders = 64;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        MessageDispatcher dispatcher;
        UdpServer server(&dispatcher);
        ASSERT_TRUE(server.bind(SocketAddress(c.server)));
        ASSERT_TRUE(server.listen());
        const std::uint16_t port = server.address().port();
        const SocketAddress destination(network::HostAddress(QString(c.destination)), port);

        int receiving = 0;
        int sending = 0;
        for (const int fd: vela::test::socketsOfThisProcess(SOCK_DGRAM, port))
            ++(vela::test::socketFilterLength(fd) == 0 ? receiving : sending);
        EXPECT_EQ(static_cast<int>(server.socketCount()), receiving);
        EXPECT_EQ(static_cast<int>(server.socketCount()), sending);

        std::vector<std::unique_ptr<UdpTestClient>> clients;
        std::vector<Message> requests;
        for (int i = 0; i < kSenders; ++i)
        {
            clients.push_back(std::make_unique<UdpTestClient>(SocketAddress(c.client), kWait));
            requests.push_back(bindingRequest());
            ASSERT_TRUE(clients.back()->sendTo(requests.back(), destination));
        }
        for (int i = 0; i < kSenders; ++i)
        {
            SocketAddress from;
            const auto answer = clients[i]->receive(&from);
            ASSERT_TRUE(answer) << "sender " << i << " got no answer";
            EXPECT_EQ(requests[i].header.transactionId, answer->header.transactionId);
            EXPECT_EQ(destination.toString().toStdString(), from.toString().toStdString());
        }
        server.pleaseStopSync();
    }
}

} // namespace vela::stun::test
