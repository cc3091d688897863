// libFuzzer target: reading every mediator protocol record from an arbitrary STUN message.
//
// Besides "no crash": a record that parses writes a message from which the same record parses
// again with equal fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/hpm/api/mediator_api.h"
#include "platform/stun/message_parser.h"

using namespace vela::hpm::api;
using vela::stun::Message;

namespace {

// Takes the record through a full round trip: parse, serialize, encode to bytes, decode, parse
// again, compare. Any broken step aborts, which libFuzzer reports as a crash.
template<typename Record>
void tryRecord(const Message& message)
{
    Record record;
    if (!record.parse(message))
    {
        // Refusing a message is fine, but the record must say why: a refusal with an empty error
        // text aborts.
        if (record.errorText().isEmpty())
            std::abort();
        return;
    }
    // Only the header comes from the input, so the second parse sees just what serialize() wrote.
    Message written(message.header);
    record.serialize(&written);
    Message received;
    if (!vela::stun::MessageParser::parseDatagram(written.serialize(), &received))
        std::abort();
    Record again;
    // The comparison is as strong as the record's operator==: a field it leaves out could be lost
    // unnoticed.
    if (!again.parse(received) || !(again == record))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Message message;
    if (!vela::stun::MessageParser::parseDatagram(
        reinterpret_cast<const char*>(data), size, &message))
    {
        return 0;
    }

    // Each type is tried whatever the message holds, so one input exercises both accepting and
    // refusing paths.
    tryRecord<ListenRequest>(message);
    tryRecord<ListenResponse>(message);
    tryRecord<GetConnectionStateRequest>(message);
    tryRecord<GetConnectionStateResponse>(message);
    tryRecord<ResolveDomainRequest>(message);
    tryRecord<ResolveDomainResponse>(message);
    tryRecord<ResolvePeerRequest>(message);
    tryRecord<ResolvePeerResponse>(message);
    tryRecord<ClientBindRequest>(message);
    tryRecord<ClientBindResponse>(message);
    tryRecord<ConnectRequest>(message);
    tryRecord<ConnectResponse>(message);
    tryRecord<ConnectionAckRequest>(message);
    tryRecord<ConnectionResultRequest>(message);
    tryRecord<ConnectionRequestedEvent>(message);
    tryRecord<UdpHolePunchingSynRequest>(message);
    tryRecord<UdpHolePunchingSynResponse>(message);
    tryRecord<TunnelConnectionChosenRequest>(message);
    tryRecord<TunnelConnectionChosenResponse>(message);

    const auto* endpoints =
        message.getAttribute<vela::stun::extension::attrs::PublicEndpointList>();
    // The pointer is null when the message lacks the attribute; the list is decoded only to
    // exercise get().
    if (endpoints)
        (void) endpoints->get();
    return 0;
}
