/*
 * Drives MessageDispatcher with requests and checks whether a registered processor gets them or
 * the dispatcher answers by itself. A fake connection keeps what is sent back, so a test
 * dispatches a message and then looks at the processor's effects and at the sent list. The cases
 * cover error answers 400 and 420, the built-in Binding answer, and the shortcut that answers a
 * plain Binding from its raw bytes. The last test dispatches from several threads while processors
 * are still being registered, which is why the fake connection locks its list.
 */
#include "platform/stun/message_dispatcher.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/stun/message_parser.h"
#include "platform/utils/mutex.h"

namespace vela::stun::test {
namespace {

/** Records what the dispatcher sends back. */
class FakeServerConnection: public AbstractServerConnection
{
public:
    // May be called from several threads at once. The handler runs synchronously and while m_mutex
    // is still held, so it must not send on this connection again.
    void sendMessage(Message message, std::function<void(SystemError::ErrorCode)> handler) override
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        sent.push_back(std::move(message));
        if (handler)
            handler(SystemError::noError);
    }

    vela::network::TransportProtocol transportProtocol() const override
    {
        return vela::network::TransportProtocol::udp;
    }

    SocketAddress getSourceAddress() const override { return source; }

    // The handler is dropped, so closing is never reported.
    void addOnConnectionCloseHandler(vela::utils::MoveOnlyFunc<void()> /*handler*/) override {}

    vela::network::aio::AbstractAioThread* getAioThread() const override { return nullptr; }

    // Tests read this without the lock, so threads that dispatch must be joined first.
    std::vector<Message> sent; //< every message sent, in order
    SocketAddress source{"198.51.100.7:40001"}; //< what the connection says its requests came from

private:
    vela::utils::KwMutex m_mutex; //< guards sent
};

// The dispatcher and the connection are new for each test, so processors and counters do not carry
// over from one to the next.
class StunMessageDispatcher: public ::testing::Test
{
protected:
    Message request(int method)
    {
        return Message(Header(MessageClass::request, method));
    }

    MessageDispatcher m_dispatcher;
    std::shared_ptr<FakeServerConnection> m_connection = std::make_shared<FakeServerConnection>();
};

TEST_F(StunMessageDispatcher, request_reaches_its_processor_once)
{
    // Processors whose registration must be refused add 100 instead of 1, so a final value of 1
    // shows both that the right one ran and that no other did.
    int calls = 0;
    Header received;
    ASSERT_TRUE(m_dispatcher.registerRequestProcessor(0x52,
        [&](std::shared_ptr<AbstractServerConnection> connection, Message message)
        {
            ++calls;
            received = message.header;
            EXPECT_EQ(m_connection, connection);
        }));
    // The first registration for a method stays in force; a second one is refused and does not
    // replace it.
    EXPECT_FALSE(m_dispatcher.registerRequestProcessor(0x52,
        [&](std::shared_ptr<AbstractServerConnection>, Message) { calls += 100; }));
    // Not STUN methods (12 bits): nothing could ever be dispatched to them.
    for (const int method: {-1, 0x1000})
    {
        EXPECT_FALSE(m_dispatcher.registerRequestProcessor(method,
            [&](std::shared_ptr<AbstractServerConnection>, Message) { calls += 100; })) << method;
    }

    const Message message = request(0x52);
    // The processor has run by the time this returns, so the locals it captured by reference can
    // be checked right away.
    m_dispatcher.dispatchRequest(m_connection, message);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(message.header, received);
    // Once a processor takes the request, answering is its job and the dispatcher adds nothing of
    // its own.
    EXPECT_TRUE(m_connection->sent.empty());
}

TEST_F(StunMessageDispatcher, unknown_method_gets400)
{
    const Message message = request(0x77);
    m_dispatcher.dispatchRequest(m_connection, message);
    // An ASSERT, because sent[0] below is valid only if something was sent.
    ASSERT_EQ(1u, m_connection->sent.size());
    const Message& answer = m_connection->sent[0];
    EXPECT_EQ(MessageClass::errorResponse, answer.header.messageClass);
    EXPECT_EQ(0x77, answer.header.method);
    // The client matches an answer to its request by the transaction id, so the error must repeat
    // it.
    EXPECT_EQ(message.header.transactionId, answer.header.transactionId);
    ASSERT_NE(nullptr, answer.getAttribute<attrs::ErrorCode>());
    EXPECT_EQ(400, answer.getAttribute<attrs::ErrorCode>()->getCode());
    EXPECT_EQ(QByteArray("Unknown method"), answer.getAttribute<attrs::ErrorCode>()->getString());
}

TEST_F(StunMessageDispatcher, unknown_comprehension_required_attribute_gets420)
{
    bool called = false;
    m_dispatcher.registerRequestProcessor(0x52,
        [&](std::shared_ptr<AbstractServerConnection>, Message) { called = true; });

    Message message = request(0x52);
    // Types below 0x8000 must be understood by the receiver, and types from 0x8000 up may be
    // ignored. So 0x0024 and 0x7001 are refused and 0x8fff is not.
    message.newAttribute<attrs::Unknown>(0x0024, QByteArray(4, '\1'));
    message.newAttribute<attrs::Unknown>(0x8fff, QByteArray(4, '\1')); //< optional: fine
    // An empty value makes no difference: the type alone decides.
    message.newAttribute<attrs::Unknown>(0x7001, QByteArray());
    message.insertFingerprint();
    m_dispatcher.dispatchRequest(m_connection, message);

    // The attribute check comes before the processor, which therefore never sees a request it
    // could not fully understand.
    EXPECT_FALSE(called);
    ASSERT_EQ(1u, m_connection->sent.size());
    const Message& answer = m_connection->sent[0];
    EXPECT_EQ(MessageClass::errorResponse, answer.header.messageClass);
    EXPECT_EQ(message.header.transactionId, answer.header.transactionId);
    EXPECT_EQ(420, answer.getAttribute<attrs::ErrorCode>()->getCode());
    ASSERT_NE(nullptr, answer.getAttribute<attrs::UnknownAttributes>());
    // All the offending types are listed in one answer, in the order the request had them.
    EXPECT_EQ((std::vector<int>{0x0024, 0x7001}),
        answer.getAttribute<attrs::UnknownAttributes>()->types());
    // The request carried a fingerprint, and its error answer is expected to carry one too.
    EXPECT_TRUE(answer.hasFingerprint());
}

TEST_F(StunMessageDispatcher, attributes_a_processor_declares_reach_it_only_for_its_method)
{
    int calls = 0;
    // The third argument names the attribute types this processor understands beyond those the
    // dispatcher accepts anyway. Without it a ChangeRequest leads to 420, as the 0x52 case below
    // shows.
    ASSERT_TRUE(m_dispatcher.registerRequestProcessor(kBindingMethod,
        [&](std::shared_ptr<AbstractServerConnection>, Message) { ++calls; },
        {attrs::ChangeRequest::kType}));
    m_dispatcher.registerRequestProcessor(0x52, [&](std::shared_ptr<AbstractServerConnection>, Message) { ++calls; });

    Message binding = request(kBindingMethod);
    binding.newAttribute<attrs::ChangeRequest>(true, true);
    m_dispatcher.dispatchRequest(m_connection, binding);
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(m_connection->sent.empty());

    // Still unknown to every other method, and other unknown types stay unknown for Binding.
    Message other = request(0x52);
    other.newAttribute<attrs::ChangeRequest>(true, false);
    m_dispatcher.dispatchRequest(m_connection, other);
    // The message now holds ChangeRequest and 0x0027, but the 420 must list only 0x0027, since
    // ChangeRequest was declared for Binding.
    binding.newAttribute<attrs::Unknown>(0x0027, QByteArray(4, '\0'));
    m_dispatcher.dispatchRequest(m_connection, binding);
    // Both processors share this counter, so an unchanged 1 means that neither of the two later
    // requests got through.
    EXPECT_EQ(1, calls);
    ASSERT_EQ(2u, m_connection->sent.size());
    EXPECT_EQ(std::vector<int>{attrs::ChangeRequest::kType},
        m_connection->sent[0].getAttribute<attrs::UnknownAttributes>()->types());
    EXPECT_EQ(std::vector<int>{0x0027}, m_connection->sent[1].getAttribute<attrs::UnknownAttributes>()->types());
}

TEST_F(StunMessageDispatcher, binding_is_answered_with_the_source_address_unless_taken_over)
{
    // No processor is registered yet, so this exercises the dispatcher's own Binding answer.
    const Message message = request(kBindingMethod);
    m_dispatcher.dispatchRequest(m_connection, message);
    ASSERT_EQ(1u, m_connection->sent.size());
    // This refers into the sent vector and may dangle once another message is sent, so it must not
    // be used after the next dispatch.
    const Message& answer = m_connection->sent[0];
    EXPECT_EQ(MessageClass::successResponse, answer.header.messageClass);
    EXPECT_EQ(kBindingMethod, answer.header.method);
    EXPECT_EQ(message.header.transactionId, answer.header.transactionId);
    ASSERT_NE(nullptr, answer.getAttribute<attrs::XorMappedAddress>());
    EXPECT_EQ(m_connection->getSourceAddress(),
        answer.getAttribute<attrs::XorMappedAddress>()->address());

    bool called = false;
    // The built-in answer does not count as a registration, so taking over Binding succeeds.
    ASSERT_TRUE(m_dispatcher.registerRequestProcessor(kBindingMethod,
        [&](std::shared_ptr<AbstractServerConnection>, Message) { called = true; }));
    m_dispatcher.dispatchRequest(m_connection, request(kBindingMethod));
    EXPECT_TRUE(called);
    // Still the one answer from before: the built-in answer is switched off, not sent in addition.
    EXPECT_EQ(1u, m_connection->sent.size());
}

// The shortcut must produce the same bytes as parsing and dispatching the message would, and must
// decline whatever it does not handle so that the caller can take the long way.
TEST_F(StunMessageDispatcher, plain_binding_is_answered_from_its_bytes_as_after_a_whole_parse)
{
    const std::size_t bindingAnswers = MessageCounters::methodSlot(kBindingMethod);
    // As the UDP worker calls it: the sender as the kernel gives it.
    const auto answerPlainBinding =
        [this](const QByteArray& bytes, QByteArray* answer)
        {
            sockaddr_storage source{};
            socklen_t length = 0;
            EXPECT_TRUE(m_connection->source.toSockaddr(&source, &length));
            return m_dispatcher.answerPlainBinding(bytes.constData(), static_cast<std::size_t>(bytes.size()),
                reinterpret_cast<const sockaddr*>(&source), length, answer);
        };
    const auto withFingerprint =
        [](Message message)
        {
            message.insertFingerprint();
            return message;
        };
    const Message plain = request(kBindingMethod);
    const Message fingerprinted = withFingerprint(request(kBindingMethod));
    // Covers IPv4, IPv6 and an IPv4 address mapped into IPv6, where the two paths could easily
    // encode the address differently.
    for (const char* source: {"198.51.100.7:40001", "[2001:db8::5]:3478", "[::ffff:198.51.100.9]:1"})
    {
        for (const Message* message: {&plain, &fingerprinted})
        {
            SCOPED_TRACE(std::string(source) + (message == &plain ? "" : ", with a fingerprint"));
            // Both paths take the sender from here: the shortcut as a sockaddr made in the lambda,
            // the long way through getSourceAddress().
            m_connection->source = SocketAddress(source);
            const QByteArray bytes = message->serialize();
            QByteArray fast;
            // The counters add up over the rounds, so the check is on the difference made by this
            // one call.
            const std::uint64_t before = m_dispatcher.counters().answers(bindingAnswers, 0);
            ASSERT_TRUE(answerPlainBinding(bytes, &fast));
            EXPECT_EQ(before + 1, m_dispatcher.counters().answers(bindingAnswers, 0));

            Message parsed;
            ASSERT_TRUE(MessageParser::parseDatagram(bytes, &parsed));
            // Drops the answer of the previous round, so that sent[0] belongs to this one.
            m_connection->sent.clear();
            m_dispatcher.dispatchRequest(m_connection, parsed);
            ASSERT_EQ(1u, m_connection->sent.size());
            // Compared as hex so that a mismatch prints readably.
            EXPECT_EQ(m_connection->sent[0].serialize().toHex().toStdString(), fast.toHex().toStdString());
        }
    }

    // Anything else takes the whole way, and the buffer is left alone.
    const auto bytesOf = [](const Message& message) { return message.serialize(); };
    Message withSoftware = request(kBindingMethod);
    withSoftware.newAttribute<attrs::Software>(QByteArray("test"));
    QByteArray badFingerprint = bytesOf(fingerprinted);
    // The fingerprint is the last attribute, so flipping the lowest bit of the final byte spoils
    // its value and nothing else.
    badFingerprint[badFingerprint.size() - 1] = static_cast<char>(badFingerprint[badFingerprint.size() - 1] ^ 1);
    // The header announces a body of 0 bytes, yet 8 more follow it in the datagram.
    QByteArray longerThanSaid = bytesOf(plain) + QByteArray(8, '\0');
    QByteArray noCookie = bytesOf(plain);
    // The magic cookie fills bytes 4 to 7 of the header.
    noCookie[4] = 0;
    const struct
    {
        const char* name;
        QByteArray bytes;
    } refused[] = {
        {"another attribute", bytesOf(withSoftware)},
        {"a wrong fingerprint", badFingerprint},
        {"bytes beyond the length", longerThanSaid},
        {"no magic cookie", noCookie},
        {"a Binding indication", bytesOf(Message(Header(MessageClass::indication, kBindingMethod)))},
        {"another method", bytesOf(request(0x52))},
        {"a header cut short", bytesOf(plain).left(19)},
    };
    for (const auto& c: refused)
    {
        SCOPED_TRACE(c.name);
        // Preset text shows that a refused call neither clears nor partly fills the caller's
        // buffer.
        QByteArray answer("untouched");
        EXPECT_FALSE(answerPlainBinding(c.bytes, &answer));
        EXPECT_EQ("untouched", answer.toStdString());
    }

    // A processor of its own for Binding takes every Binding request.
    ASSERT_TRUE(m_dispatcher.registerRequestProcessor(kBindingMethod,
        [](std::shared_ptr<AbstractServerConnection>, Message) {}));
    // These are bytes of the message the shortcut answered earlier, so the refusal is due to the
    // registration alone.
    const QByteArray bytes = bytesOf(plain);
    QByteArray answer;
    EXPECT_FALSE(answerPlainBinding(bytes, &answer));
}

TEST_F(StunMessageDispatcher, indications_and_responses_are_never_answered)
{
    bool called = false;
    m_dispatcher.registerRequestProcessor(0x52,
        [&](std::shared_ptr<AbstractServerConnection>, Message) { called = true; });

    for (const auto messageClass: {MessageClass::indication, MessageClass::successResponse,
        MessageClass::errorResponse})
    {
        // One method with a processor, one unknown and one with a built-in answer: each of the
        // three ways a request could cause a reaction.
        for (const int method: {0x52, 0x77, kBindingMethod})
        {
            Message message(Header(messageClass, method));
            // In a request this attribute would lead to 420; here even that error must not be
            // sent.
            message.newAttribute<attrs::Unknown>(0x0024, QByteArray(4, '\1'));
            m_dispatcher.dispatchRequest(m_connection, message);
        }
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(m_connection->sent.empty());
}

TEST_F(StunMessageDispatcher, dispatches_from_many_threads_while_processors_are_registered)
{
    // Atomic because processors run on whichever thread dispatches.
    std::atomic<int> processed{0};
    ASSERT_TRUE(m_dispatcher.registerRequestProcessor(0x52,
        [&](std::shared_ptr<AbstractServerConnection>, Message) { ++processed; }));

    // Each thread registers a method of its own on the way, and sends requests of the method
    // its neighbour registers: each reaches that processor once it is there, and is answered 400
    // before.
    constexpr int kThreads = 4;
    // Must be even, since the totals below count exactly half of the requests as 0x52, and above
    // 11, so that requests still follow the registration made at j == 10.
    constexpr int kRequestsPerThread = 200;
    std::atomic<int> processedByLateOnes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back(
            [this, i, &processedByLateOnes]()
            {
                for (int j = 0; j < kRequestsPerThread; ++j)
                {
                    m_dispatcher.dispatchRequest(m_connection, request(j % 2 ? 0x52 : kBindingMethod));
                    // With four threads, thread 3 wraps round to 0x100, the method that thread 0
                    // registers.
                    m_dispatcher.dispatchRequest(m_connection, request(0x100 + (i + 1) % kThreads));
                    if (j == 10)
                    {
                        m_dispatcher.registerRequestProcessor(0x100 + i,
                            [&processedByLateOnes](std::shared_ptr<AbstractServerConnection>, Message)
                            {
                                ++processedByLateOnes;
                            });
                    }
                }
            });
    }
    // All sending must be over before sent is read without its lock and before the captured
    // counters go out of scope.
    for (auto& thread: threads)
        thread.join();

    // Odd values of j go to 0x52: 4 * 200 / 2 = 400. The even ones are the 400 Binding requests
    // answered by the dispatcher.
    EXPECT_EQ(kThreads * kRequestsPerThread / 2, processed.load());
    int unknownMethod = 0;
    for (const Message& answer: m_connection->sent)
        unknownMethod += answer.header.messageClass == MessageClass::errorResponse ? 1 : 0;
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kRequestsPerThread / 2 + unknownMethod), m_connection->sent.size());
    // Each of the 800 requests to a neighbour's method is either processed or answered with an
    // error, so none is lost or handled twice.
    EXPECT_EQ(kThreads * kRequestsPerThread, processedByLateOnes.load() + unknownMethod);
    // Holds for any scheduling: the thread that registers last still has 189 requests to send, and
    // its neighbour's processor is already in place.
    EXPECT_GT(processedByLateOnes.load(), 0);
}

} // namespace
} // namespace vela::stun::test
