/*
 * Answers STUN requests or passes them to the processor registered for their method. Registration
 * stores an entry under the mutex and publishes its address in a table indexed by method, which
 * dispatch reads without locking. dispatchRequest() takes a parsed message and refuses unknown
 * attributes first, then tries the processor, the built-in Binding answer and finally an error.
 * answerPlainBinding() is a shortcut over the raw bytes of the simplest Binding requests; on false
 * the caller still has to parse and dispatch the datagram. Both paths must produce the same
 * Binding answer, so they have to change together.
 */
#include "platform/stun/message_dispatcher.h"

#include <algorithm>

#include "platform/stun/attrs/fingerprint.h"
#include "platform/stun/attrs/xor_mapped_address.h"
#include "platform/stun/detail/byte_order.h"
#include "platform/utils/log/log.h"

namespace vela::stun {

MessageDispatcher::MessageDispatcher(MessageCounters* counters):
    m_counters(counters ? counters : &m_ownCounters)
{
    // Registration and lookup both read null as "no processor", so every entry needs it before
    // first use. Relaxed is enough while no other thread can see the object.
    for (auto& entry: m_byMethod)
        entry.store(nullptr, std::memory_order_relaxed);
}

bool MessageDispatcher::registerRequestProcessor(int method, MessageProcessor processor)
{
    // With an empty list, no attribute unknown to the codec gets past the 420 check for this
    // method.
    return registerRequestProcessor(method, std::move(processor), {});
}

bool MessageDispatcher::registerRequestProcessor(
    int method, MessageProcessor processor, std::vector<int> understoodAttributes)
{
    if (method < 0 || method >= kMethodCount)
        return false;
    vela::utils::KwMutexLocker lock(&m_mutex);
    auto& entry = m_byMethod[static_cast<std::size_t>(method)];
    // Entries are written only under the mutex held here, so a relaxed load already sees the
    // latest one.
    if (entry.load(std::memory_order_relaxed))
        return false;
    m_registrations.push_back(Registration{std::move(processor), std::move(understoodAttributes)});
    // The release store pairs with the acquire load in findProcessor(): a thread that sees the
    // pointer also sees the finished Registration. Stored before push_back() or with relaxed
    // order, it could expose an incomplete one. Later push_back() calls on a deque do not move
    // existing elements, so the address stays valid.
    entry.store(&m_registrations.back(), std::memory_order_release);
    return true;
}

const MessageDispatcher::Registration* MessageDispatcher::findProcessor(int method) const
{
    if (method < 0 || method >= kMethodCount)
        return nullptr;
    return m_byMethod[static_cast<std::size_t>(method)].load(std::memory_order_acquire);
}

void MessageDispatcher::dispatchRequest(
    std::shared_ptr<AbstractServerConnection> connection, Message message) const
{
    if (!connection)
        return;

    if (message.header.messageClass != MessageClass::request)
    {
        VELA_DEBUG(this, "Ignoring STUN %1 from %2: only requests are processed",
            message.header.toString(), connection->getSourceAddress());
        return;
    }

    const Registration* const registration = findProcessor(message.header.method);
    // Collected before the method is looked at, so a request with both an unknown method and an
    // unknown attribute gets 420, not 400.
    std::vector<int> unknownAttributes = message.unknownComprehensionRequiredAttributes();
    if (registration)
    {
        const std::vector<int>& understood = registration->understoodAttributes;
        // Drops the types the processor declared. Without a registration there is no such list and
        // every unknown type counts.
        unknownAttributes.erase(
            std::remove_if(unknownAttributes.begin(), unknownAttributes.end(),
                [&understood](int type)
                {
                    return std::find(understood.begin(), understood.end(), type) != understood.end();
                }),
            unknownAttributes.end());
    }
    if (!unknownAttributes.empty())
    {
        VELA_DEBUG(this, "STUN request %1 from %2 has %3 unknown comprehension-required attributes",
            message.header.toString(), connection->getSourceAddress(), unknownAttributes.size());
        sendErrorResponse(connection, message, attrs::ErrorCode::kUnknownAttribute,
            kUnknownAttributeReason, unknownAttributes);
        return;
    }

    // An empty std::function counts as no processor here, so Binding still gets the built-in
    // answer and other methods get 400, although the method stays taken for later registrations.
    if (registration && registration->processor)
    {
        // Both arguments are moved away, so neither may be used after this call.
        registration->processor(std::move(connection), std::move(message));
        return;
    }

    if (message.header.method == kBindingMethod)
    {
        sendBindingResponse(connection, message);
        return;
    }

    VELA_DEBUG(this, "Unknown STUN method 0x%1 of request from %2",
        QString::number(message.header.method, 16), connection->getSourceAddress());
    sendErrorResponse(connection, message, attrs::ErrorCode::kBadRequest, kUnknownMethodReason);
}

bool MessageDispatcher::answerPlainBinding(const char* request, std::size_t size,
    const sockaddr* source, socklen_t sourceLength, QByteArray* answer) const
{
    constexpr std::uint16_t kBindingRequestType = 0x0001;
    constexpr std::uint16_t kBindingSuccessType = 0x0101;
    constexpr std::size_t kFingerprintSize = 8; //< the TLV head and the CRC
    // Only a bare header or a header plus one FINGERPRINT fits, 20 or 28 bytes. This test must
    // come first, as it keeps the fixed-offset reads below inside the datagram.
    if (size != kMessageHeaderSize && size != kMessageHeaderSize + kFingerprintSize)
        return false;
    if (detail::readUint16(request) != kBindingRequestType
        || detail::readUint16(request + 2) != size - kMessageHeaderSize
        || detail::readUint32(request + 4) != kMagicCookie)
    {
        return false;
    }
    const bool fingerprint = size != kMessageHeaderSize;
    // The CRC covers just the 20 header bytes, whose length field already counts the 8 bytes of
    // the FINGERPRINT.
    if (fingerprint
        && (detail::readUint16(request + kMessageHeaderSize) != attrs::Fingerprint::kType
            || detail::readUint16(request + kMessageHeaderSize + 2) != 4
            || detail::readUint32(request + kMessageHeaderSize + 4)
                != attrs::Fingerprint::compute(request, kMessageHeaderSize)))
    {
        return false; //< the parser tells what is wrong with it
    }
    // A registered Binding processor must see every request. Like the other refusals, this comes
    // before the first write to the answer, which keeps it unchanged on false.
    if (findProcessor(kBindingMethod))
        return false;

    // As Message::encode() writes it: the header, XOR-MAPPED-ADDRESS, then the fingerprint.
    const Header header(MessageClass::successResponse, kBindingMethod,
        QByteArray::fromRawData(request + 8, Header::kTransactionIdSize));
    // The request is still read below, by append() and through the header's uncopied transaction
    // id, so it must not lie in the answer's own buffer.
    answer->resize(0); //< keeps a reserved capacity
    detail::appendUint16(answer, kBindingSuccessType);
    // A placeholder, like the attribute length below; both are filled in once the size of the
    // address is known.
    detail::appendUint16(answer, 0);
    answer->append(request + 4, 4 + Header::kTransactionIdSize); //< the cookie and the id
    detail::appendUint16(answer, attrs::XorMappedAddress::kType);
    detail::appendUint16(answer, 0);
    attrs::XorMappedAddress(SocketAddress::fromSockaddr(source, sourceLength))
        .serializeValue(header, answer);
    // For an IPv4 source this is 20 + 4 + 8 = 32 bytes: the attribute length becomes 32 - 20 - 4 =
    // 8 and the message length 12, or 20 with a fingerprint.
    const auto written = static_cast<std::size_t>(answer->size());
    detail::writeUint16At(answer, static_cast<int>(kMessageHeaderSize) + 2,
        static_cast<std::uint16_t>(written - kMessageHeaderSize - 4));
    // The length counts the fingerprint before its CRC is taken.
    detail::writeUint16At(answer, 2,
        static_cast<std::uint16_t>(written - kMessageHeaderSize + (fingerprint ? kFingerprintSize : 0)));
    if (fingerprint)
    {
        // Taken before the FINGERPRINT is appended, because the CRC covers only what precedes that
        // attribute.
        const std::uint32_t crc = attrs::Fingerprint::compute(answer->constData(), written);
        detail::appendUint16(answer, attrs::Fingerprint::kType);
        detail::appendUint16(answer, 4);
        detail::appendUint32(answer, crc);
    }

    // Every answer built here has the same method and result, so the slot is worked out once, on
    // the first call. It is an index and not a counter, so all dispatchers can share it.
    static const std::size_t answerSlot = MessageCounters::answerSlot(
        Message(Header(MessageClass::successResponse, kBindingMethod, QByteArray())));
    m_counters->countAnswerInSlot(answerSlot);
    return true;
}

void MessageDispatcher::sendBindingResponse(
    const std::shared_ptr<AbstractServerConnection>& connection, const Message& request) const
{
    Message response(Header(
        MessageClass::successResponse, request.header.method, request.header.transactionId));
    response.newAttribute<attrs::XorMappedAddress>(connection->getSourceAddress());
    // This only adds the attribute; its CRC is computed when the message is serialized.
    if (request.hasFingerprint())
        response.insertFingerprint();
    connection->sendMessage(std::move(response), nullptr);
}

void MessageDispatcher::sendErrorResponse(
    const std::shared_ptr<AbstractServerConnection>& connection,
    const Message& request,
    int errorCode,
    const QByteArray& reasonPhrase,
    std::vector<int> unknownAttributes) const
{
    Message response(Header(
        MessageClass::errorResponse, request.header.method, request.header.transactionId));
    response.newAttribute<attrs::ErrorCode>(errorCode, reasonPhrase);
    // Only the 420 answer passes a list; the 400 answer leaves it empty and carries no
    // UNKNOWN-ATTRIBUTES.
    if (!unknownAttributes.empty())
        response.newAttribute<attrs::UnknownAttributes>(std::move(unknownAttributes));
    if (request.hasFingerprint())
        response.insertFingerprint();
    connection->sendMessage(std::move(response), nullptr);
}

} // namespace vela::stun
