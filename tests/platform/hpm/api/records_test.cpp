/*
 * Checks the mediator protocol records against the STUN wire format. Filled records are
 * serialized, encoded to bytes, decoded and parsed back, and must compare equal. Further tests pin
 * the method codes, the error text for missing or malformed attributes, the values given to fields
 * that were not sent, and the attribute numbers. The pattern is the same for requests, responses
 * and indications: a record provides kMethod, writes itself into a message, and reads itself from
 * one with parse, which returns false and sets errorText on failure.
 */
#include "platform/hpm/api/mediator_api.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/stun/message_parser.h"

namespace vela::hpm::api::test {
namespace {

using vela::stun::Message;
using vela::stun::MessageClass;

// A named check with the record type hidden inside the function, so that records of unrelated
// types can share one vector.
struct RoundTripCase
{
    const char* name;
    std::function<::testing::AssertionResult()> check;
};

/**
 * Writes the record into a message of its method, sends the message through the wire codec and
 * reads a record of the same type back.
 */
template<typename Record>
RoundTripCase roundTrip(const char* name, Record record, MessageClass messageClass)
{
    // The closure owns its copy of the record, so the check can run after the caller's locals are
    // gone. Failures are returned as an AssertionResult instead of being raised here, which leaves
    // the reporting to the test loop, where the case name is in the trace.
    return {name,
        [record, messageClass]() -> ::testing::AssertionResult
        {
            Message message(vela::stun::Header(messageClass, Record::kMethod));
            record.serialize(&message);
            Message received;
            QString error;
            // Going through bytes matters: parsing the message object directly would not notice a
            // header or attribute that the codec loses.
            if (!vela::stun::MessageParser::parseDatagram(message.serialize(), &received, &error))
                return ::testing::AssertionFailure() << "wire: " << error.toStdString();

            Record parsed;
            // The static kMethod, the virtual-style method() call and the code read from the wire
            // must agree, otherwise a record could be sent under one method and looked up under
            // another.
            if (parsed.method() != Record::kMethod || record.method() != received.header.method)
                return ::testing::AssertionFailure() << "method mismatch";
            if (!parsed.parse(received))
                return ::testing::AssertionFailure() << parsed.errorText().toStdString();
            // Success must leave no error text, since callers may read errorText after either
            // outcome.
            if (!parsed.errorText().isEmpty())
                return ::testing::AssertionFailure() << "error text after success";
            if (!(parsed == record))
                return ::testing::AssertionFailure() << "fields differ";

            // Copy and move keep the fields.
            Record copy = parsed;
            // Only moved is read after this; copy has given up its contents and must not be
            // compared.
            Record moved = std::move(copy);
            if (!(moved == record))
                return ::testing::AssertionFailure() << "copy or move lost fields";
            return ::testing::AssertionSuccess();
        }};
}

// Parameters for the round trip, chosen to be told apart. The millisecond values differ from each
// other, so two swapped fields would break the comparison, and the timeouts, delays and keep-alive
// retries differ from the defaults pinned further down, so a field that is dropped on the wire and
// then filled with its default is noticed as well. A new parameter needs a distinct, non-default
// value here to be covered.
ConnectionParameters customParameters()
{
    ConnectionParameters params;
    params.rendezvousConnectTimeout = std::chrono::milliseconds(1234);
    params.udpTunnelKeepAliveInterval = std::chrono::milliseconds(5678);
    params.udpTunnelKeepAliveRetries = 9;
    params.tunnelInactivityTimeout = std::chrono::seconds(90);
    params.tcpReverseRetryPolicy = vela::network::RetryPolicy(
        3, std::chrono::milliseconds(250), 4, std::chrono::milliseconds(9000));
    params.tcpReverseHttpTimeouts.sendTimeout = std::chrono::milliseconds(1);
    params.tcpReverseHttpTimeouts.readTimeout = std::chrono::milliseconds(2);
    params.tcpReverseHttpTimeouts.bodyTimeout = std::chrono::milliseconds(3);
    params.udpHolePunchingStartDelay = std::chrono::milliseconds(10);
    params.trafficRelayingStartDelay = std::chrono::milliseconds(20);
    params.directTcpConnectStartDelay = std::chrono::milliseconds(30);
    return params;
}

// Covers IPv4 and bracketed IPv6, with ports at both ends of the range, 1 and 65535. Some records
// below take single entries by index, so the order matters to them.
const std::vector<SocketAddress> kEndpoints{
    SocketAddress("192.0.2.1:3345"), SocketAddress("[2001:db8::7]:65535"),
    SocketAddress("10.0.0.1:1")};

// Builds one case per record, and a second one for some records whose optional content is absent
// or which have two forms. A field added to a record should be set here to something other than
// its default, or its loss on the wire would go unnoticed.
std::vector<RoundTripCase> allRecords()
{
    const auto request = MessageClass::request;
    const auto response = MessageClass::successResponse;
    const auto indication = MessageClass::indication;

    ListenResponse listenResponse;
    listenResponse.keepAliveOptions = KeepAliveOptions(
        std::chrono::seconds(30), std::chrono::seconds(5), 4);
    listenResponse.cloudConnectOptions = CloudConnectOption::serverChecksConnectionState;
    listenResponse.trafficRelayUrl = QByteArray("http://relay.example.org:3349");

    GetConnectionStateResponse stateResponse;
    stateResponse.state = GetConnectionStateResponse::State::listening;

    ResolveDomainRequest resolveDomain;
    resolveDomain.domainName = "system-1";
    ResolveDomainResponse resolveDomainResponse;
    // Host names are arbitrary bytes to the list encoding: one holds a comma, which must not split
    // it in two, and one is empty, which must not vanish. The result must still have three
    // entries.
    resolveDomainResponse.hostNames = {"a.system-1", QByteArray("b,c.system-1"), QByteArray()};

    ResolvePeerRequest resolvePeer;
    resolvePeer.hostName = "server.system-1";
    ResolvePeerResponse resolvePeerResponse;
    resolvePeerResponse.endpoints = kEndpoints;
    resolvePeerResponse.connectionMethods = udpHolePunching | proxy;

    ClientBindRequest clientBind;
    clientBind.originatingPeerId = "client-1";
    clientBind.tcpReverseEndpoints = kEndpoints;
    ClientBindResponse clientBindResponse;
    clientBindResponse.keepAliveOptions = KeepAliveOptions(
        std::chrono::seconds(10), std::chrono::seconds(10), 3);

    ConnectRequest connect;
    connect.destinationHostName = "server.system-1";
    connect.originatingPeerId = "client-1";
    connect.connectSessionId = "session-1";
    connect.connectionMethods = allConnectionMethods;
    connect.udpEndpointList = kEndpoints;
    connect.ignoreSourceAddress = true;
    // Negative, to show that the sign survives the trip.
    connect.peerInfo = -77;

    ConnectResponse connectResponse;
    connectResponse.tcpEndpointList = kEndpoints;
    // Differs from the TCP list, so writing one list under the other's attribute would be caught.
    connectResponse.udpEndpointList = {kEndpoints[1]};
    connectResponse.trafficRelayUrl = QByteArray("http://relay");
    connectResponse.destinationHostFullName = "server.system-1";
    connectResponse.params = customParameters();
    connectResponse.peerInfo = 42;

    ConnectionAckRequest ack;
    ack.connectSessionId = "session-1";
    ack.connectionMethods = udpHolePunching;
    ack.tcpEndpointList = kEndpoints;
    ack.udpEndpointList = {kEndpoints[0]};
    ack.peerInfo = 7;

    ConnectionResultRequest result;
    result.connectSessionId = "session-1";
    result.resultCode = NatTraversalResultCode::udtConnectFailed;

    ConnectionRequestedEvent event;
    event.connectSessionId = "session-1";
    event.originatingPeerId = "client-1";
    event.udpEndpointList = kEndpoints;
    event.connectionMethods = udpHolePunching;
    event.params = customParameters();
    event.peerInfo = 5;

    // The client bind form of the event leaves connectSessionId unset and must still parse, with
    // isClientBindIndication restored to true on the receiving side.
    ConnectionRequestedEvent clientBindEvent;
    clientBindEvent.originatingPeerId = "client-2";
    clientBindEvent.tcpReverseEndpointList = kEndpoints;
    clientBindEvent.connectionMethods = reverseConnect;
    clientBindEvent.isClientBindIndication = true;

    UdpHolePunchingSynResponse synResponse;
    synResponse.connectSessionId = "session-1";

    // The default-constructed cases show that unset optional fields do not stop a record from
    // being read back. ConnectResponse cannot be left entirely default here: an inline lambda
    // fills in the host name and leaves the rest alone.
    return {
        roundTrip("ListenRequest", ListenRequest("system-1", "server-1"), request),
        roundTrip("ListenResponse", listenResponse, response),
        roundTrip("ListenResponse default", ListenResponse(), response),
        roundTrip("GetConnectionStateRequest", GetConnectionStateRequest(), request),
        roundTrip("GetConnectionStateResponse", stateResponse, response),
        roundTrip("ResolveDomainRequest", resolveDomain, request),
        roundTrip("ResolveDomainResponse", resolveDomainResponse, response),
        roundTrip("ResolveDomainResponse empty", ResolveDomainResponse(), response),
        roundTrip("ResolvePeerRequest", resolvePeer, request),
        roundTrip("ResolvePeerResponse", resolvePeerResponse, response),
        roundTrip("ClientBindRequest", clientBind, request),
        roundTrip("ClientBindResponse", clientBindResponse, response),
        roundTrip("ConnectRequest", connect, request),
        roundTrip("ConnectResponse", connectResponse, response),
        roundTrip("ConnectResponse defaults", [] { ConnectResponse r; r.destinationHostFullName = "x"; return r; }(), response),
        roundTrip("ConnectionAckRequest", ack, request),
        roundTrip("ConnectionResultRequest", result, request),
        roundTrip("ConnectionRequestedEvent", event, indication),
        roundTrip("ConnectionRequestedEvent client bind", clientBindEvent, indication),
        roundTrip("UdpHolePunchingSynRequest", UdpHolePunchingSynRequest(), request),
        roundTrip("UdpHolePunchingSynResponse", synResponse, response),
        roundTrip("TunnelConnectionChosenRequest", TunnelConnectionChosenRequest(), request),
        roundTrip("TunnelConnectionChosenResponse", TunnelConnectionChosenResponse(), response),
    };
}

TEST(MediatorRecords, every_record_round_trips_through_the_wire)
{
    // The range-for keeps the returned temporary vector alive until the loop ends.
    for (const RoundTripCase& testCase: allRecords())
    {
        SCOPED_TRACE(testCase.name);
        EXPECT_TRUE(testCase.check());
    }
}

TEST(MediatorRecords, method_codes)
{
    // These numbers are the protocol itself: peers built separately must agree on them, so a
    // changed value breaks communication even though the round trips above would still pass. A
    // request and its response share a code, as both connect records do with 0x56, and are told
    // apart by message class.
    EXPECT_EQ(0x52, ListenRequest::kMethod);
    EXPECT_EQ(0x53, ConnectionAckRequest::kMethod);
    EXPECT_EQ(0x54, ResolveDomainRequest::kMethod);
    EXPECT_EQ(0x55, ResolvePeerRequest::kMethod);
    EXPECT_EQ(0x56, ConnectRequest::kMethod);
    EXPECT_EQ(0x56, ConnectResponse::kMethod);
    EXPECT_EQ(0x57, ConnectionResultRequest::kMethod);
    EXPECT_EQ(0x58, UdpHolePunchingSynResponse::kMethod);
    EXPECT_EQ(0x59, TunnelConnectionChosenRequest::kMethod);
    EXPECT_EQ(0x5A, ClientBindRequest::kMethod);
    EXPECT_EQ(0x5B, GetConnectionStateResponse::kMethod);
    EXPECT_EQ(0xF0, ConnectionRequestedEvent::kMethod);
    EXPECT_EQ(QString("connectionAck"), methodName(0x53));
    EXPECT_EQ(QString("binding"), methodName(1));
    // A method without a name is shown as lower-case hexadecimal.
    EXPECT_EQ(QString("0x7f"), methodName(0x7f));

    // toMessage chooses the class and method itself, and supplies a transaction id of 12 bytes,
    // the length STUN prescribes.
    const Message indication = ConnectionRequestedEvent().toMessage();
    EXPECT_EQ(MessageClass::indication, indication.header.messageClass);
    EXPECT_EQ(0xF0, indication.header.method);
    EXPECT_EQ(12, indication.header.transactionId.size());
}

TEST(MediatorRecords, parse_errors_name_the_attribute)
{
    using vela::stun::attrs::Unknown;

    struct ErrorCase
    {
        const char* name;
        std::function<bool(QString*)> parse;
        const char* expectedError;
    };

    auto parseAs = [](auto record, Message message)
    {
        // The lambda is mutable because parse changes the captured record. The message is captured
        // by value, so later changes to the caller's message do not reach the case.
        return [record, message](QString* error) mutable
        {
            const bool ok = record.parse(message);
            *error = record.errorText();
            return ok;
        };
    };
    auto withAttribute = [](Message message, int type, QByteArray value)
    {
        // The message comes in by value, so goodConnect can serve as the base for several cases
        // and stays intact. Using Unknown puts the bytes in as they are, without the checks of a
        // typed writer.
        message.newAttribute<Unknown>(type, std::move(value));
        return message;
    };

    ConnectRequest connect;
    connect.destinationHostName = "server.system";
    connect.originatingPeerId = "client";
    connect.connectSessionId = "session";
    const Message goodConnect = connect.toMessage();
    // Derived from the complete message, so the session id is the one thing missing.
    Message noSession = goodConnect;
    noSession.eraseAttribute(connectSessionIdAttribute);

    ConnectResponse connectResponse;
    connectResponse.destinationHostFullName = "server.system";
    Message goodConnectResponse(vela::stun::Header(MessageClass::successResponse, 0x56));
    connectResponse.serialize(&goodConnectResponse);

    // Rows built on an empty Message() show that the complaint is about the attribute, not about
    // the header. With both SystemId and ServerId missing, SystemId is the one reported, so the
    // order of the checks is part of the expected result. The malformed rows cover a value of the
    // wrong length (two bytes for PeerInfo), one outside its range (2 for a bool) and an
    // incomplete one (two keep-alive numbers instead of three). Binary values pass an explicit
    // size because they begin with a NUL.
    const std::vector<ErrorCase> cases{
        {"listen without SystemId", parseAs(ListenRequest(), Message()),
            "Attribute SystemId is required"},
        {"listen without ServerId", parseAs(ListenRequest(), withAttribute(Message(), systemIdAttribute, "s")),
            "Attribute ServerId is required"},
        {"connect without session id", parseAs(ConnectRequest(), noSession),
            "Attribute ConnectSessionId is required"},
        {"connect with short PeerInfo", parseAs(ConnectRequest(), withAttribute(goodConnect, peerInfoAttribute, "ab")),
            "Attribute PeerInfo is malformed"},
        {"connect with bad endpoint", parseAs(ConnectRequest(), withAttribute(goodConnect, udpEndpointListAttribute, "1.2.3.4:5,nonsense:port")),
            "Attribute UdpEndpointList is malformed"},
        {"connect with bool 2", parseAs(ConnectRequest(), withAttribute(goodConnect, ignoreSourceAddressAttribute, QByteArray("\0\0\0\2", 4))),
            "Attribute IgnoreSourceAddress is malformed"},
        {"connect response with bad parameter", parseAs(ConnectResponse(), withAttribute(goodConnectResponse, tunnelInactivityTimeoutAttribute, "1234")),
            "Attribute TunnelInactivityTimeout is malformed"},
        {"listen response with bad keep-alive", parseAs(ListenResponse(), withAttribute(Message(), keepAliveOptionsAttribute, "{ 1, 2 }")),
            "Attribute KeepAliveOptions is malformed"},
        {"resolve domain response with cut list", parseAs(ResolveDomainResponse(), withAttribute(Message(), hostNameListAttribute, QByteArray("\0\5abc", 5))),
            "Attribute HostNameList is malformed"},
        {"state response without state", parseAs(GetConnectionStateResponse(), Message()),
            "Attribute ConnectionState is required"},
        {"event without peer id", parseAs(ConnectionRequestedEvent(), Message()),
            "Attribute PeerId is required"},
    };
    for (const ErrorCase& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        QString error;
        EXPECT_FALSE(testCase.parse(&error));
        EXPECT_EQ(QString(testCase.expectedError), error);
    }

    // A failed parse leaves the record as it was; a later good one clears the error.
    ConnectRequest record;
    record.peerInfo = 3;
    EXPECT_FALSE(record.parse(noSession));
    EXPECT_EQ(3, record.peerInfo);
    EXPECT_TRUE(record.parse(goodConnect));
    EXPECT_TRUE(record.errorText().isEmpty());
    // connect never set peerInfo, so equality also means that the 3 kept through the failed parse
    // has now been overwritten.
    EXPECT_EQ(connect, record);
}

TEST(MediatorRecords, defaults_of_fields_not_sent)
{
    // A minimal connect request: only the three identifiers.
    Message message(vela::stun::Header(MessageClass::request, ConnectRequest::kMethod));
    // Attributes are written one by one instead of through ConnectRequest::serialize, so the
    // message holds these three and nothing else.
    StunMessageParseHelper::writeString(&message, destinationHostNameAttribute, "server.system");
    StunMessageParseHelper::writeString(&message, peerIdAttribute, "client");
    StunMessageParseHelper::writeString(&message, connectSessionIdAttribute, "session");
    ConnectRequest request;
    ASSERT_TRUE(request.parse(message)) << request.errorText().toStdString();
    EXPECT_EQ(0u, request.connectionMethods);
    EXPECT_TRUE(request.udpEndpointList.empty());
    EXPECT_FALSE(request.ignoreSourceAddress);
    EXPECT_EQ(0, request.peerInfo);

    // A connect response without parameters gets the default parameters.
    Message responseMessage(vela::stun::Header(MessageClass::successResponse, ConnectResponse::kMethod));
    StunMessageParseHelper::writeString(&responseMessage, destinationHostFullNameAttribute, "s.sys");
    ConnectResponse response;
    // Filled with other values first, so the defaults expected below must come from parse and
    // cannot be left over from construction.
    response.params = customParameters();
    ASSERT_TRUE(response.parse(responseMessage));
    EXPECT_EQ(ConnectionParameters(), response.params);
    EXPECT_FALSE(response.trafficRelayUrl);

    // A response without parameters is read as these values, as checked just above. Changing one
    // therefore changes what an existing message means to its receiver, even though no bytes on
    // the wire differ.
    const ConnectionParameters defaults;
    EXPECT_EQ(std::chrono::milliseconds(15000), defaults.rendezvousConnectTimeout);
    EXPECT_EQ(std::chrono::milliseconds(15000), defaults.udpTunnelKeepAliveInterval);
    EXPECT_EQ(3, defaults.udpTunnelKeepAliveRetries);
    EXPECT_EQ(std::chrono::seconds(480), defaults.tunnelInactivityTimeout);
    EXPECT_EQ(vela::network::RetryPolicy(), defaults.tcpReverseRetryPolicy);
    EXPECT_EQ(std::chrono::milliseconds(3000), defaults.tcpReverseHttpTimeouts.sendTimeout);
    EXPECT_EQ(std::chrono::milliseconds(3000), defaults.tcpReverseHttpTimeouts.readTimeout);
    EXPECT_EQ(std::chrono::milliseconds(0), defaults.tcpReverseHttpTimeouts.bodyTimeout);
    EXPECT_EQ(std::chrono::milliseconds(0), defaults.udpHolePunchingStartDelay);
    EXPECT_EQ(std::chrono::milliseconds(2000), defaults.trafficRelayingStartDelay);
    EXPECT_EQ(std::chrono::milliseconds(0), defaults.directTcpConnectStartDelay);
}

TEST(MediatorRecords, attribute_numbers_are_optional_and_named)
{
    for (int type = 0xE000; type <= 0xE3FF; ++type)
    {
        // attributeName answers with a hexadecimal number for a type it does not know, so the "0x"
        // prefix separates unassigned types from named ones. In STUN, types from 0x8000 up are
        // optional: a receiver that does not know them ignores them instead of rejecting the
        // message, and the named types here must keep that property.
        const QString name = attributeName(type);
        if (name.startsWith("0x"))
            continue;
        EXPECT_FALSE(vela::stun::attrs::isComprehensionRequired(type)) << type;
        EXPECT_NE(vela::stun::attrs::AttributeType::software, type);
        EXPECT_NE(vela::stun::attrs::AttributeType::fingerprint, type);
    }
    // The loop above would also pass if no type had a name, so a few are pinned by number and
    // text.
    EXPECT_EQ(QString("ResultCode"), attributeName(0xE000));
    EXPECT_EQ(QString("SystemId"), attributeName(0xE001));
    EXPECT_EQ(QString("ServerId"), attributeName(0xE002));
    EXPECT_EQ(QString("PublicEndpointList"), attributeName(0xE202));
}

} // namespace
} // namespace vela::hpm::api::test
