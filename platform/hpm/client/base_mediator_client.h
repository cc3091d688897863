#pragma once

#include <functional>
#include <utility>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/result_code.h"
#include "platform/socket/system_error.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/message.h"
#include "platform/utils/assert.h"
#include "platform/utils/log/log.h"

namespace vela::hpm::api {

/**
 * Typed requests to the mediator over a STUN client (`Client`: stun::AsyncClientUser or
 * stun::UdpClient, anything with sendRequest(Message, handler(SystemError::ErrorCode, Message))).
 *
 * The handler gets the response's header (the request's one when there is no response), a result
 * code and the response record:
 * - transport error: networkError (1), empty record; so is a request that the client interrupts
 *   (stopped or destroyed with the request pending): every request is answered exactly once;
 * - error response: the ResultCode attribute's value, otherLogicError (6) without one, empty record;
 * - success response whose record does not parse: responseParseError (2), empty record;
 * - otherwise the ResultCode attribute's value (ok when absent) and the record.
 */
template<typename Client>
class BaseMediatorClient: public Client
{
public:
    using Client::Client;

    template<typename Response>
    void sendRequestAndReceiveResponse(
        vela::stun::Message request,
        std::function<void(vela::stun::Header, ResultCode, Response)> completionHandler)
    {
        VELA_ASSERT(request.header.method == Response().method(), "Request and response methods mismatch");
        sendAndCheck(
            std::move(request),
            [this, completionHandler = std::move(completionHandler)](vela::stun::Header header,
                ResultCode resultCode, bool hasRecord, vela::stun::Message message) mutable
            {
                if (!hasRecord)
                {
                    completionHandler(std::move(header), resultCode, Response());
                    return;
                }

                Response response;
                if (!response.parse(message))
                {
                    VELA_DEBUG(this, "Failed to parse %1 response: %2",
                        methodName(header.method), response.errorText());
                    completionHandler(std::move(header), ResultCode::responseParseError, Response());
                    return;
                }
                completionHandler(std::move(header), resultCode, std::move(response));
            });
    }

    /** The same for requests whose answer carries no record. */
    void sendRequestAndReceiveResponse(
        vela::stun::Message request,
        std::function<void(vela::stun::Header, ResultCode)> completionHandler)
    {
        sendAndCheck(
            std::move(request),
            [completionHandler = std::move(completionHandler)](vela::stun::Header header,
                ResultCode resultCode, bool /*hasRecord*/, vela::stun::Message /*message*/) mutable
            {
                completionHandler(std::move(header), resultCode);
            });
    }

    /**
     * The same for answers read by the caller: on success the handler gets the response message
     * itself, otherwise (with the result code as above) an empty message.
     */
    void sendRequestAndReceiveMessage(
        vela::stun::Message request,
        std::function<void(vela::stun::Header, ResultCode, vela::stun::Message)> completionHandler)
    {
        sendAndCheck(
            std::move(request),
            [completionHandler = std::move(completionHandler)](vela::stun::Header header,
                ResultCode resultCode, bool hasRecord, vela::stun::Message message) mutable
            {
                completionHandler(
                    std::move(header), resultCode, hasRecord ? std::move(message) : vela::stun::Message());
            });
    }

private:
    /**
     * Sends the request and hands the answer to `handler(header, resultCode, hasRecord, message)`:
     * the response's header (the request's one when there is none), the result code, and whether
     * the response is a success whose record can be read from `message`.
     */
    template<typename Handler>
    void sendAndCheck(vela::stun::Message request, Handler handler)
    {
        const int method = request.header.method;
        vela::stun::Header requestHeader = request.header;
        this->sendRequest(
            std::move(request),
            [this, method, requestHeader, handler = std::move(handler)](
                SystemError::ErrorCode errorCode, vela::stun::Message message) mutable
            {
                vela::stun::Header header = requestHeader;
                ResultCode resultCode = ResultCode::ok;
                const bool hasRecord = checkResponse(method, errorCode, message, &header, &resultCode);
                handler(std::move(header), resultCode, hasRecord, std::move(message));
            });
    }

    /** False when the response carries no record to parse (`resultCode` says why). */
    bool checkResponse(
        int method,
        SystemError::ErrorCode errorCode,
        const vela::stun::Message& message,
        vela::stun::Header* header,
        ResultCode* resultCode)
    {
        if (errorCode == SystemError::interrupted)
        {
            // The client stops or is destroyed: nothing of it is touched, not even for a log line.
            *resultCode = ResultCode::networkError;
            return false;
        }
        if (errorCode != SystemError::noError)
        {
            VELA_DEBUG(this, "Error performing %1 request to connection_mediator. %2",
                methodName(method), SystemError::toString(errorCode));
            *resultCode = ResultCode::networkError;
            return false;
        }

        *header = message.header;
        const auto* resultCodeAttribute =
            message.getAttribute<vela::stun::extension::attrs::ResultCode>();

        if (message.header.messageClass == vela::stun::MessageClass::errorResponse)
        {
            const auto* errorAttribute = message.getAttribute<vela::stun::attrs::ErrorCode>();
            VELA_DEBUG(this, "%1 request to connection_mediator has failed: %2 %3",
                methodName(method),
                errorAttribute ? errorAttribute->getCode() : 0,
                errorAttribute ? QString::fromUtf8(errorAttribute->getString()) : QString());
            *resultCode = resultCodeAttribute
                ? resultCodeAttribute->template get<ResultCode>()
                : ResultCode::otherLogicError;
            return false;
        }

        if (message.header.method != method)
        {
            VELA_DEBUG(this, "Response of method %1 to %2 request", message.header.method, methodName(method));
            *resultCode = ResultCode::responseParseError;
            return false;
        }

        *resultCode = resultCodeAttribute
            ? resultCodeAttribute->template get<ResultCode>()
            : ResultCode::ok;
        return true;
    }
};

} // namespace vela::hpm::api
