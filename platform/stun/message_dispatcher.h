#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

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
 *   not know is answered with error 420 "Unknown Attribute" and UNKNOWN-ATTRIBUTES listing them.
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

    MessageDispatcher() = default;
    virtual ~MessageDispatcher() = default;

    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

    /** False when `method` already has a processor (the first one stays). */
    bool registerRequestProcessor(int method, MessageProcessor processor);

    void dispatchRequest(std::shared_ptr<AbstractServerConnection> connection, Message message) const;

    /**
     * What the connections that dispatch here answered and could not parse; they count into it,
     * any thread.
     */
    MessageCounters& counters() const { return m_counters; }

private:
    MessageProcessor findProcessor(int method) const;
    void sendBindingResponse(
        const std::shared_ptr<AbstractServerConnection>& connection, const Message& request) const;
    void sendErrorResponse(
        const std::shared_ptr<AbstractServerConnection>& connection,
        const Message& request,
        int errorCode,
        const QByteArray& reasonPhrase,
        std::vector<int> unknownAttributes = {}) const;

    mutable vela::utils::KwMutex m_mutex; //< guards m_processors
    std::map<int, MessageProcessor> m_processors; //< by method
    mutable MessageCounters m_counters; //< see counters()
};

} // namespace vela::stun
