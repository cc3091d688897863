/*
 * Tests the request processor without a network: messages are handed to it directly, and a fake
 * connection records what it sends back. A small processor subclass opens the protected operations
 * and stores the completion instead of calling it, so a test decides when, and with which result,
 * a request is answered. The path is dispatch, parsing into a request record, the handler, the
 * stored completion, and finally a response on the connection. Incoming messages are mostly
 * serialized and parsed again first, so they look like received ones. One test leaves this path
 * and checks how server requests are authenticated.
 */
#include <gtest/gtest.h>

#include "platform/hpm/api/stun_request_data.h"
#include "platform/hpm/api/stun_response_data.h"
#include "src/cloud/local_cloud_data_provider.h"
#include "src/cloud/request_processor.h"
#include "tests/src/registry/fake_server_connection.h"
#include "tests/src/registry/registry_test_support.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

constexpr int kTestMethod = 0x7A0;
// Used by the request and the response record alike, for writing and for reading. A type that
// differed between the two directions would make parsing fail.
constexpr int kValueType = 0xE7F0;

/** A request record with one required attribute. */
class TestRequest: public api::StunRequestData
{
public:
    TestRequest(): StunRequestData(kTestMethod) {}

    QByteArray value;

    void serializeAttributes(vela::stun::Message* message) const override { writeString(message, kValueType, value); }
    // False when the attribute is missing, which makes the request unparsable. The 400 test relies
    // on this by sending a message without attributes.
    bool parseAttributes(const vela::stun::Message& message) override { return readString(message, kValueType, &value); }
};

// Mirrors the request record. Its value shows whether the record was put into a response, which
// must happen on success and must not on an error.
class TestResponse: public api::StunResponseData
{
public:
    TestResponse(): StunResponseData(kTestMethod) {}

    QByteArray value;

    void serializeAttributes(vela::stun::Message* message) const override { writeString(message, kValueType, value); }
    bool parseAttributes(const vela::stun::Message& message) override { return readString(message, kValueType, &value); }
};

/** Opens the protected operations and keeps the completions it receives. */
class TestProcessor: public RequestProcessor
{
public:
    using RequestProcessor::RequestProcessor;
    using RequestProcessor::fillAndSendResponse;
    using RequestProcessor::getMediaserverData;
    using RequestProcessor::sendErrorResponse;
    using RequestProcessor::sendSuccessResponse;

    // Does not answer: the completion is kept and the request stays open until a test calls it. A
    // second request replaces the stored completion, so one open request per kind can be held.
    void handle(
        const ConnectionPtr& /*connection*/,
        TestRequest request,
        vela::stun::Message /*message*/,
        std::function<void(api::ResultCode, TestResponse)> completion)
    {
        // Both handlers share this counter, so 0 means that neither was entered.
        ++calls;
        lastRequest = request.value;
        completionWithOutput = std::move(completion);
    }

    void handleNoOutput(
        const ConnectionPtr& /*connection*/,
        TestRequest /*request*/,
        vela::stun::Message /*message*/,
        std::function<void(api::ResultCode)> completion)
    {
        // The request value is not stored here; tests of this path look at the counter and the
        // response.
        ++calls;
        completionWithNoOutput = std::move(completion);
    }

    void dispatch(ConnectionPtr connection, vela::stun::Message message)
    {
        // The handler is passed as a member pointer with its object, and the processor calls it
        // after parsing. A message that cannot be parsed is answered without entering handle().
        processRequestWithOutput(&TestProcessor::handle, this, std::move(connection), std::move(message));
    }

    void dispatchNoOutput(ConnectionPtr connection, vela::stun::Message message)
    {
        processRequestWithNoOutput(&TestProcessor::handleNoOutput, this, std::move(connection), std::move(message));
    }

    int calls = 0;
    QByteArray lastRequest;
    // Empty until a request has reached its handler, and calling an empty std::function throws.
    // Whatever the completion holds, such as a UDP connection, lives as long as it is stored here.
    std::function<void(api::ResultCode, TestResponse)> completionWithOutput;
    std::function<void(api::ResultCode)> completionWithNoOutput;
};

// Goes through serialization, so the processor gets what a receiver would have parsed, with the
// transaction id of the built request.
vela::stun::Message testRequest(const QByteArray& value)
{
    TestRequest request;
    request.value = value;
    return overTheWire(request.toMessage());
}

} // namespace

// Runs a table of requests through getMediaserverData() with two processors: one that knows the
// system "sys" and one without cloud data. The latter skips the check of system and signature, but
// still needs the attributes.
TEST(RequestProcessor, authenticates_server_requests)
{
    vela::test::LogCapture log(utils::log::Level::debug);
    LocalCloudDataProvider cloud;
    cloud.addSystem("sys", AbstractCloudDataProvider::System("sys", "right-key", true));
    TestProcessor withCloud(&cloud);
    // A null provider is a supported setup: any system id and any key are then accepted.
    TestProcessor withoutCloud(nullptr);
    auto connection = FakeServerConnection::tcp("127.0.0.1:1234");

    const auto unsigned_ = [](vela::stun::Message message) { return overTheWire(message); };
    // Built by hand because serverRequest() adds both ids. The log prints the method in decimal,
    // so 0x52 appears as 5 * 16 + 2 = 82 in the expected lines.
    vela::stun::Message noSystemId(vela::stun::Header(vela::stun::MessageClass::request, 0x52));
    noSystemId.newAttribute<vela::stun::extension::attrs::ServerId>(QByteArray("srv"));
    vela::stun::Message noServerId(vela::stun::Header(vela::stun::MessageClass::request, 0x52));
    noServerId.newAttribute<vela::stun::extension::attrs::SystemId>(QByteArray("sys"));

    const struct
    {
        const char* name;
        TestProcessor* processor;
        vela::stun::Message message;
        api::ResultCode code;
        const char* error;
        // Null means that no log line is checked for the case.
        const char* logLine;
    } cases[] = {
        {"no SystemId", &withCloud, unsigned_(noSystemId), api::ResultCode::badRequest,
            "Attribute SystemId is required", "Ignoring request 82 from 127.0.0.1:1234 without SystemId"},
        {"no ServerId", &withCloud, unsigned_(noServerId), api::ResultCode::badRequest,
            "Attribute ServerId is required", "Ignoring request 82 from 127.0.0.1:1234 without ServerId"},
        {"unknown system", &withCloud,
            overTheWire(serverRequest(api::MethodType::listen, "nosys", "srv", "right-key")),
            api::ResultCode::notAuthorized, "System could not be found",
            "Ignoring request 82 from 127.0.0.1:1234, system nosys could not be found"},
        {"wrong key", &withCloud,
            overTheWire(serverRequest(api::MethodType::listen, "sys", "srv", "wrong-key")),
            api::ResultCode::notAuthorized, "Wrong message integrity", "with wrong message integrity"},
        {"unsigned", &withCloud, overTheWire(serverRequest(api::MethodType::listen, "sys", "srv")),
            api::ResultCode::notAuthorized, "Wrong message integrity", "with wrong message integrity"},
        {"right key", &withCloud,
            overTheWire(serverRequest(api::MethodType::listen, "sys", "srv", "right-key")),
            api::ResultCode::ok, "", nullptr},
        {"no cloud, any identity", &withoutCloud,
            overTheWire(serverRequest(api::MethodType::listen, "nosys", "srv", "whatever")),
            api::ResultCode::ok, "", nullptr},
        {"no cloud, no SystemId", &withoutCloud, unsigned_(noSystemId), api::ResultCode::badRequest,
            "Attribute SystemId is required", nullptr},
    };
    for (auto c: cases)
    {
        // Cleared per case, so that a line logged by an earlier one cannot satisfy the check.
        log.clear();
        MediaserverData identity;
        // A marker that shows whether the call wrote to the error text: on success it must be left
        // as it was.
        QByteArray error = "untouched";
        const auto code = c.processor->getMediaserverData(connection, c.message, &identity, &error);
        EXPECT_EQ(c.code, code) << c.name;
        if (c.code == api::ResultCode::ok)
        {
            EXPECT_EQ(QByteArray("untouched"), error) << c.name;
            // The identity is filled on success without cloud data too, taken from the attributes
            // of the message.
            EXPECT_EQ(QByteArray("srv"), identity.serverId) << c.name;
        }
        else
        {
            EXPECT_EQ(QByteArray(c.error), error) << c.name;
        }
        if (c.logLine)
        {
            EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine))) << c.name;
        }
    }
    EXPECT_FALSE(log.contains(QStringLiteral("right-key")));
    EXPECT_FALSE(log.contains(QStringLiteral("wrong-key")));
}

// The header is valid but the required value is missing, so parsing the record fails. Both
// dispatch variants must answer this themselves.
TEST(RequestProcessor, unparsable_record_gets_400_and_never_reaches_the_handler)
{
    TestProcessor processor(nullptr);
    auto connection = FakeServerConnection::tcp();
    vela::stun::Message message(vela::stun::Header(vela::stun::MessageClass::request, kTestMethod));
    processor.dispatch(connection, overTheWire(message));
    processor.dispatchNoOutput(connection, overTheWire(message));

    EXPECT_EQ(0, processor.calls);
    // One response per dispatch. They are there as soon as dispatch returns, so no waiting is
    // needed.
    ASSERT_EQ(2U, connection->sentCount());
    for (const auto& response: connection->sent())
    {
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, response.header.messageClass);
        EXPECT_EQ(message.header.transactionId, response.header.transactionId);
        // Two attributes carry the failure: 4 is the registry's own bad request code, 400 the
        // matching STUN error code. The reason text is merely required to be present.
        EXPECT_EQ(4, resultCodeOf(response));
        EXPECT_EQ(400, errorCodeOf(response));
        EXPECT_FALSE(reasonOf(response).isEmpty());
    }
}

// Follows a successful request from start to end. Method and transaction id have to be those of
// the request, since a client finds its pending request by them.
TEST(RequestProcessor, success_response_repeats_the_request_and_carries_result_code_0)
{
    TestProcessor processor(nullptr);
    auto connection = FakeServerConnection::tcp();
    const auto request = testRequest("hello");
    processor.dispatch(connection, request);
    // Asserted, because the completion called below is set by the handler and would otherwise be
    // empty.
    ASSERT_EQ(1, processor.calls);
    EXPECT_EQ(QByteArray("hello"), processor.lastRequest);

    TestResponse response;
    response.value = "world";
    processor.completionWithOutput(api::ResultCode::ok, response);

    // Checked after serialization, so the record must also be readable for the receiver.
    const auto sent = overTheWire(connection->lastSent());
    EXPECT_EQ(vela::stun::MessageClass::successResponse, sent.header.messageClass);
    EXPECT_EQ(kTestMethod, sent.header.method);
    EXPECT_EQ(request.header.transactionId, sent.header.transactionId);
    EXPECT_EQ(0, resultCodeOf(sent));
    TestResponse parsed;
    ASSERT_TRUE(parsed.parse(sent));
    EXPECT_EQ(QByteArray("world"), parsed.value);
}

// The completion takes a record even when the result is an error. The handler's record must then
// be dropped, and the response holds the two error attributes alone.
TEST(RequestProcessor, error_completion_sends_code_before_error_code_and_no_record)
{
    TestProcessor processor(nullptr);
    auto connection = FakeServerConnection::tcp();
    processor.dispatch(connection, testRequest("x"));
    TestResponse response;
    response.value = "not sent";
    processor.completionWithOutput(api::ResultCode::notFound, response);

    const auto sent = connection->lastSent();
    EXPECT_EQ(vela::stun::MessageClass::errorResponse, sent.header.messageClass);
    // Exactly two attributes, which proves that the value "not sent" was left out.
    ASSERT_EQ(2U, sent.attributeCount());
    EXPECT_EQ(vela::stun::extension::attrs::ResultCode::kType, sent.attributes()[0]->getType());
    EXPECT_EQ(vela::stun::attrs::ErrorCode::kType, sent.attributes()[1]->getType());
    EXPECT_EQ(5, resultCodeOf(sent));
    // Code and reason are derived from the same API functions the response should use, so the test
    // follows changes to those tables. The 5 above is a literal, as this number is part of the
    // protocol.
    EXPECT_EQ(api::resultCodeToStunErrorCode(api::ResultCode::notFound), errorCodeOf(sent));
    EXPECT_EQ(api::toString(api::ResultCode::notFound).toLatin1(), reasonOf(sent));

    // The same order over the wire.
    const auto parsed = overTheWire(sent);
    ASSERT_EQ(2U, parsed.attributeCount());
    EXPECT_EQ(vela::stun::extension::attrs::ResultCode::kType, parsed.attributes()[0]->getType());
}

// Calls the builders without a processor object, since they are static. They take the request
// header and copy method and transaction id from it into the response.
TEST(RequestProcessor, direct_response_builders)
{
    auto connection = FakeServerConnection::tcp();
    const vela::stun::Header header(vela::stun::MessageClass::request, 0x51);
    TestProcessor::sendSuccessResponse(connection, header);
    // Error code and reason are given by the caller here, and must arrive unchanged instead of
    // being derived from the result code.
    TestProcessor::sendErrorResponse(connection, header, api::ResultCode::badTransport, 400, "reason");
    TestProcessor::fillAndSendResponse(header, connection, api::ResultCode::ok);

    const auto sent = connection->sent();
    ASSERT_EQ(3U, sent.size());
    EXPECT_EQ(vela::stun::MessageClass::successResponse, sent[0].header.messageClass);
    EXPECT_EQ(1U, sent[0].attributeCount());
    EXPECT_EQ(0, resultCodeOf(sent[0]));
    EXPECT_EQ(header.transactionId, sent[0].header.transactionId);
    EXPECT_EQ(0x51, sent[0].header.method);
    EXPECT_EQ(12, resultCodeOf(sent[1]));
    EXPECT_EQ(400, errorCodeOf(sent[1]));
    EXPECT_EQ(QByteArray("reason"), reasonOf(sent[1]));
    // Without a record, this gives the same single attribute as sendSuccessResponse() did above.
    EXPECT_EQ(1U, sent[2].attributeCount());
    EXPECT_EQ(0, resultCodeOf(sent[2]));
}

// Shows who keeps a connection alive while a request is open. For UDP the completion is an owner,
// so the answer can still be sent after others have let go. For TCP it holds a weak reference: a
// connection that has gone makes the answer pointless.
TEST(RequestProcessor, udp_completion_keeps_the_connection_tcp_completion_drops_silently)
{
    TestProcessor processor(nullptr);

    auto udp = FakeServerConnection::udp();
    std::weak_ptr<FakeServerConnection> weakUdp = udp;
    processor.dispatch(udp, testRequest("x"));
    // Drops the test's own reference, so what is left alive is held by the stored completion.
    udp.reset();
    ASSERT_FALSE(weakUdp.expired()) << "the completion holds a UDP connection";
    processor.completionWithOutput(api::ResultCode::ok, TestResponse());
    // lock() works even after the answer, because the processor still stores the called completion
    // and with it the connection.
    EXPECT_EQ(1U, weakUdp.lock()->sentCount());

    auto tcp = FakeServerConnection::tcp();
    std::weak_ptr<FakeServerConnection> weakTcp = tcp;
    processor.dispatchNoOutput(tcp, testRequest("x"));
    tcp.reset();
    EXPECT_TRUE(weakTcp.expired()) << "the completion holds a TCP connection weakly";
    // The weak reference finds nothing, so the call returns without sending. Handlers may
    // therefore complete late without checking the connection first.
    processor.completionWithNoOutput(api::ResultCode::ok); // dropped, nothing fails

    // The counterpart to the dropped case: while someone else holds the TCP connection, the weak
    // reference is enough to deliver the response.
    auto liveTcp = FakeServerConnection::tcp();
    processor.dispatchNoOutput(liveTcp, testRequest("x"));
    processor.completionWithNoOutput(api::ResultCode::ok);
    ASSERT_EQ(1U, liveTcp->sentCount());
    // A handler without output answers with the result code alone.
    EXPECT_EQ(1U, liveTcp->lastSent().attributeCount());
    EXPECT_EQ(0, resultCodeOf(liveTcp->lastSent()));
}

} // namespace vela::hpm::test
