#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <sys/socket.h>

#include "platform/stun/abstract_server_connection.h"
#include "platform/stun/message.h"
#include "platform/stun/message_counters.h"
#include "platform/utils/mutex.h"

namespace vela::stun {

/**
 * Hands STUN requests to the processor registered for their method.
 *
 * - Only requests are dispatched; indications and responses are dropped (debug log), never answered.
 * - A request carrying a comprehension-required attribute (type below 0x8000) that the codec does
 *   not know, and that the processor of its method did not declare it understands, is answered
 *   with error 420 "Unknown Attribute" and UNKNOWN-ATTRIBUTES listing them.
 * - A request of a method with no processor is answered with error 400 and the reason
 *   "Unknown method".
 * - A Binding request (method 1) with no processor registered for it is answered here with a
 *   success response carrying XOR-MAPPED-ADDRESS = the connection's source address.
 * Answers repeat the request's method and transaction id, and carry FINGERPRINT when the request
 * did. The dispatcher keeps no state per sender.
 *
 * Registration and dispatch may happen on any threads.
 */
class MessageDispatcher
{
public:
    using MessageProcessor =
        std::function<void(std::shared_ptr<AbstractServerConnection>, Message)>;

    static constexpr char kUnknownMethodReason[] = "Unknown method";
    static constexpr char kUnknownAttributeReason[] = "Unknown Attribute";

    MessageDispatcher(): MessageDispatcher(nullptr) {}
    /** A dispatcher whose connections count into `counters` (another dispatcher's, which outlives it). */
    explicit MessageDispatcher(MessageCounters* counters);
    virtual ~MessageDispatcher() = default;

    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

    /**
     * False when `method` already has a processor (the first one stays), or is not a STUN method
     * (12 bits).
     */
    bool registerRequestProcessor(int method, MessageProcessor processor);

    /**
     * As above, for a processor that also understands the comprehension-required attribute types
     * `understoodAttributes` (such as RFC 5780's CHANGE-REQUEST for Binding); requests of
     * `method` carrying them reach it instead of being answered with 420.
     */
    bool registerRequestProcessor(int method, MessageProcessor processor, std::vector<int> understoodAttributes);

    void dispatchRequest(std::shared_ptr<AbstractServerConnection> connection, Message message) const;

    /**
     * The answer to a Binding request that carries no attribute or only a FINGERPRINT, written
     * straight from the request's bytes into `answer` and counted, when no processor is
     * registered for Binding: byte for byte what dispatchRequest() sends for it after a whole
     * parse, without one. `source` is the sender as recvmmsg() gives it, made an address only
     * for an answer. False, with `answer` unchanged, for any other datagram: it then takes the
     * whole way. Any thread.
     */
    bool answerPlainBinding(const char* request, std::size_t size,
        const sockaddr* source, socklen_t sourceLength, QByteArray* answer) const;

    /**
     * What the connections that dispatch here answered and could not parse; they count into it,
     * any thread.
     */
    MessageCounters& counters() const { return *m_counters; }

private:
    struct Registration
    {
        MessageProcessor processor;
        std::vector<int> understoodAttributes; //< beyond what the codec knows
    };

    /**
     * The registration of `method`, or null. Without a lock: registrations are only ever added,
     * each published whole, and they live as long as the dispatcher.
     */
    const Registration* findProcessor(int method) const;
    void sendBindingResponse(
        const std::shared_ptr<AbstractServerConnection>& connection, const Message& request) const;
    void sendErrorResponse(
        const std::shared_ptr<AbstractServerConnection>& connection,
        const Message& request,
        int errorCode,
        const QByteArray& reasonPhrase,
        std::vector<int> unknownAttributes = {}) const;

    /** STUN methods have 12 bits. */
    static constexpr int kMethodCount = 0x1000;

    vela::utils::KwMutex m_mutex; //< serialises registrations
    std::deque<Registration> m_registrations; //< owned; never removed, so their addresses stay
    /** By method: null, or an entry of m_registrations, published once it is complete. */
    std::array<std::atomic<const Registration*>, kMethodCount> m_byMethod;
    mutable MessageCounters m_ownCounters;
    MessageCounters* const m_counters; //< see counters(): m_ownCounters, or those given
};

} // namespace vela::stun
