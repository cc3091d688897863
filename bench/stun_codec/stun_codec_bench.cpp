// Cost of the STUN codec on the mediator's hot path: a client's connect request (signed with
// MESSAGE-INTEGRITY and FINGERPRINT) is parsed, its integrity verified and its record read, and
// the connect response is built and serialized into a reused buffer.

#include <benchmark/benchmark.h>

#include "platform/hpm/api/connect_request.h"
#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/message_parser.h"
#include "platform/stun/message_serializer.h"

namespace {

using namespace vela::hpm::api;
using vela::stun::Message;

// Serves both as the signing user and as the system part of the destination host name.
const QByteArray kUserName = "d4c1f2a0-7a3b-4c1e-9a55-0f1e2d3c4b5a";
// Signing and verifying must use the same key, or BM_ConnectExchange stops with an error.
const QByteArray kKey = "0123456789abcdef0123456789abcdef";

// Builds the datagram that the benchmarks take as input, with all the fields a connect request
// sets here, so that parsing meets lists and strings of realistic size.
QByteArray makeRequestBytes()
{
    ConnectRequest request;
    request.destinationHostName = "1c0e4b2a-5d6f-4a7b-8c9d-0e1f2a3b4c5d." + kUserName;
    request.originatingPeerId = "client-7f3e2d1c";
    request.connectSessionId = "{0b8cd6a4-8f27-4c52-9d1e-0123456789ab}";
    request.connectionMethods = udpHolePunching | proxy;
    request.udpEndpointList = {SocketAddress("192.0.2.10:40000"), SocketAddress("10.0.0.5:40000")};
    request.peerInfo = 3;
    Message message = request.toMessage();
    // Comes after the attributes are in place, since the signature covers what precedes it. The
    // fingerprint must follow, as STUN requires it to be the last attribute.
    message.insertIntegrity(kUserName, kKey);
    message.insertFingerprint();
    return message.serialize();
}

// Fixed endpoints stand for a registered server; only the host name is taken from the request.
ConnectResponse makeResponse(const ConnectRequest& request)
{
    ConnectResponse response;
    response.tcpEndpointList = {SocketAddress("198.51.100.1:7001"), SocketAddress("10.1.1.1:7001")};
    response.udpEndpointList = {SocketAddress("198.51.100.1:7002")};
    response.destinationHostFullName = request.destinationHostName;
    response.peerInfo = 1;
    return response;
}

void BM_ParseRequest(benchmark::State& state)
{
    const QByteArray bytes = makeRequestBytes();
    // Kept across iterations, so each pass parses into an object that already holds the previous
    // result.
    Message message;
    for (auto _: state)
    {
        const bool parsed = vela::stun::MessageParser::parseDatagram(bytes, &message);
        // Keeps the compiler from discarding a result that nothing else reads.
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequest);

void BM_VerifyIntegrity(benchmark::State& state)
{
    Message message;
    // Parsed once outside the loop, so that only the integrity check is timed.
    vela::stun::MessageParser::parseDatagram(makeRequestBytes(), &message);
    for (auto _: state)
        benchmark::DoNotOptimize(message.verifyIntegrity(kUserName, kKey));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyIntegrity);

// Times the way from a filled response record to bytes. Parsing the request and filling the record
// happen once, before the loop.
void BM_SerializeResponse(benchmark::State& state)
{
    Message request;
    vela::stun::MessageParser::parseDatagram(makeRequestBytes(), &request);
    ConnectRequest record;
    record.parse(request);
    const ConnectResponse response = makeResponse(record);
    QByteArray buffer;
    // Reserved once and reused, so that a response within 4096 bytes need not grow the buffer.
    buffer.reserve(4096);
    for (auto _: state)
    {
        // The response repeats the request's transaction id, by which a STUN client matches it to
        // its request.
        Message message(vela::stun::Header(vela::stun::MessageClass::successResponse,
            ConnectResponse::kMethod, request.header.transactionId));
        response.serialize(&message);
        // The result code is not part of the response record, so it is added as an attribute of
        // its own.
        message.newAttribute<vela::stun::extension::attrs::ResultCode>(ResultCode::ok);
        vela::stun::MessageSerializer::serializeDatagram(message, &buffer);
        benchmark::DoNotOptimize(buffer.constData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeResponse);

/** The whole exchange: one item = one request handled and one response written. */
void BM_ConnectExchange(benchmark::State& state)
{
    const QByteArray bytes = makeRequestBytes();
    Message request;
    QByteArray buffer;
    buffer.reserve(4096);
    for (auto _: state)
    {
        // Unlike the single-step benchmarks, this checks each step: a request that fails early
        // would make the exchange look cheaper than it is. Parsing must come first, as the check
        // works on the parsed message.
        if (!vela::stun::MessageParser::parseDatagram(bytes, &request)
            || !request.verifyIntegrity(kUserName, kKey))
        {
            state.SkipWithError("request did not verify");
            break;
        }
        // A new record for each pass, so that no field carries over from the previous request.
        ConnectRequest record;
        if (!record.parse(request))
        {
            state.SkipWithError("record did not parse");
            break;
        }
        Message message(vela::stun::Header(vela::stun::MessageClass::successResponse,
            ConnectResponse::kMethod, request.header.transactionId));
        // Building the response record is timed here, while BM_SerializeResponse prepares it in
        // advance.
        makeResponse(record).serialize(&message);
        message.newAttribute<vela::stun::extension::attrs::ResultCode>(ResultCode::ok);
        vela::stun::MessageSerializer::serializeDatagram(message, &buffer);
        benchmark::DoNotOptimize(buffer.constData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectExchange);

} // namespace
