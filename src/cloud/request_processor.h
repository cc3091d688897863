#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <QtCore/QByteArray>

#include "platform/hpm/api/result_code.h"
#include "platform/socket/transport_protocol.h"
#include "platform/stun/abstract_server_connection.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/message.h"
#include "platform/utils/metrics/metrics.h"
#include "src/cloud/abstract_cloud_data_provider.h"
#include "src/registry/mediaserver_data.h"
#include "src/process/settings.h"

namespace vela::hpm {

/** The bounds of the memory of signed requests kept against replays (see RequestProcessor). */
struct ReplayMemoryLimits
{
    /** Entries of all identities together at most, by default: about 30 MB. */
    static constexpr std::size_t kDefaultMaxEntries = 256 * 1024;

    /** Transaction ids remembered per identity (stun/replayMemorySize); the oldest go first. */
    std::size_t idsPerIdentity = conf::Stun::kDefaultReplayMemorySize;
    /** How long a transaction id is remembered (stun/replayMemoryTime). */
    std::chrono::milliseconds keepFor = conf::Stun::kDefaultReplayMemoryTime;
    /**
     * Entries of all identities together; the oldest go first. An identity is kept only while it
     * has an entry, so this bounds the identities too.
     */
    std::size_t maxEntries = kDefaultMaxEntries;

    static ReplayMemoryLimits fromSettings(const conf::Settings& settings);
};

/**
 * Base of the STUN request handlers: typed dispatch of requests to member handlers, the
 * authentication of server requests, and the building of responses. Every response built here
 * carries the mediator's result code attribute; an error response carries it before ERROR-CODE.
 *
 * Replays: the transaction id of every signed request that authenticates is remembered for its
 * identity (system id and server id) with where it came from: the connection (TCP, tunnel) or,
 * over UDP, the source address. The same id for the same identity from another connection or
 * source address is refused (notAuthorized, "Replayed request") while it is remembered; from the
 * same connection or address it is a retransmission and is processed again. The memory is bounded
 * by ReplayMemoryLimits and belongs to this processor (each processor sees its own methods).
 * Unsigned requests (no cloud data provider) are not remembered.
 */
class RequestProcessor
{
public:
    explicit RequestProcessor(
        AbstractCloudDataProvider* cloudData,
        ReplayMemoryLimits replayLimits = ReplayMemoryLimits());
    virtual ~RequestProcessor();

    /** Why getMediaserverData() refused a server's request. */
    enum class RefusalReason
    {
        systemIdMissing,
        serverIdMissing,
        unknownSystem,
        wrongIntegrity,
        replayed,
    };
    static constexpr std::size_t kRefusalReasonCount = 5;
    /** The reason's name, as in the metrics ("systemIdMissing", ...). */
    static const char* toString(RefusalReason reason);

    /** Server requests refused for `reason` (since start); safe from any thread. */
    std::uint64_t refusedRequestCount(RefusalReason reason) const { return m_refusedRequests.valueFor(reason); }
    /** Signed requests refused as replays (since start); safe from any thread. */
    std::uint64_t replayedRequestCount() const { return refusedRequestCount(RefusalReason::replayed); }
    /** Transaction ids remembered now, of all identities. */
    std::size_t replayMemoryEntryCount() const;
    /** Identities with a remembered transaction id now. */
    std::size_t replayMemoryIdentityCount() const;

protected:
    using ConnectionPtr = std::shared_ptr<vela::stun::AbstractServerConnection>;

    /**
     * Authenticates a server's request: SystemId and ServerId attributes present and, with a cloud
     * data provider, a known system whose key verifies the message integrity and a transaction id
     * that is not a replay (see the class comment). `errorMessage` is written only on failure.
     * A refusal is logged at info level, rate-limited: method, source, claimed identity, reason.
     */
    api::ResultCode getMediaserverData(
        const ConnectionPtr& connection,
        vela::stun::Message& request,
        MediaserverData* outData,
        QByteArray* errorMessage);

    /**
     * The info line of a refused server request: "Refused %1 from %2 (system %3, server %4): %5".
     * Rate-limited with every other refusal of a server request.
     */
    void logRefusedServerRequest(
        const ConnectionPtr& connection,
        const vela::stun::Message& request,
        const QByteArray& reason) const;

    /**
     * getMediaserverData() that answers a failure itself: an error response with the code and
     * its text. True with `outData` written when the request is authenticated.
     */
    bool authenticateRequest(
        const ConnectionPtr& connection,
        vela::stun::Message& request,
        MediaserverData* outData);

    /**
     * Parses `Request` from `message` and calls `handler`; the completion it receives sends the
     * response (any thread). Over UDP the completion keeps the connection alive; otherwise it
     * holds it weakly and drops the answer when the connection is gone.
     */
    template<typename Processor, typename Request, typename Response>
    static void processRequestWithOutput(
        void (Processor::*handler)(
            const ConnectionPtr&,
            Request,
            vela::stun::Message,
            std::function<void(api::ResultCode, Response)>),
        Processor* processor,
        ConnectionPtr connection,
        vela::stun::Message message)
    {
        processParsedRequest<Request, Response>(handler, processor, std::move(connection), std::move(message));
    }

    /** The same for handlers that answer with a result code only. */
    template<typename Processor, typename Request>
    static void processRequestWithNoOutput(
        void (Processor::*handler)(
            const ConnectionPtr&,
            Request,
            vela::stun::Message,
            std::function<void(api::ResultCode)>),
        Processor* processor,
        ConnectionPtr connection,
        vela::stun::Message message)
    {
        processParsedRequest<Request>(handler, processor, std::move(connection), std::move(message));
    }

    /**
     * Success (code ok): class success response with the record's attributes and result code 0.
     * Otherwise an error response named after the code; the record is not sent.
     */
    template<typename ConnectionPointer, typename Response>
    static void fillAndSendResponse(
        vela::stun::Header requestHeader,
        const ConnectionPointer& connection,
        api::ResultCode resultCode,
        Response* response)
    {
        connection->sendMessage(makeResponse(std::move(requestHeader), resultCode, response), nullptr);
    }

    /** The response fillAndSendResponse() sends. */
    template<typename Response>
    static vela::stun::Message makeResponse(
        vela::stun::Header requestHeader,
        api::ResultCode resultCode,
        Response* response)
    {
        if (resultCode != api::ResultCode::ok)
        {
            return makeErrorResponse(
                std::move(requestHeader), resultCode,
                api::resultCodeToStunErrorCode(resultCode), resultCodeReasonPhrase(resultCode));
        }

        vela::stun::Message message(vela::stun::Header(
            vela::stun::MessageClass::successResponse,
            requestHeader.method,
            std::move(requestHeader.transactionId)));
        if constexpr (!std::is_void_v<Response>)
            response->serialize(&message);
        message.newAttribute<vela::stun::extension::attrs::ResultCode>(api::ResultCode::ok);
        return message;
    }

    /** The form for handlers without a response record. */
    template<typename ConnectionPointer>
    static void fillAndSendResponse(
        vela::stun::Header requestHeader,
        const ConnectionPointer& connection,
        api::ResultCode resultCode)
    {
        fillAndSendResponse<ConnectionPointer, void>(std::move(requestHeader), connection, resultCode, nullptr);
    }

    /** Error response: result code attribute, then ERROR-CODE. Logs nothing. */
    template<typename ConnectionPointer>
    static void sendErrorResponse(
        const ConnectionPointer& connection,
        vela::stun::Header requestHeader,
        api::ResultCode resultCode,
        int stunErrorCode,
        QByteArray reasonPhrase)
    {
        connection->sendMessage(
            makeErrorResponse(std::move(requestHeader), resultCode, stunErrorCode, std::move(reasonPhrase)),
            nullptr);
    }

    /** The error response sendErrorResponse() sends. */
    static vela::stun::Message makeErrorResponse(
        vela::stun::Header requestHeader,
        api::ResultCode resultCode,
        int stunErrorCode,
        QByteArray reasonPhrase)
    {
        vela::stun::Message message(vela::stun::Header(
            vela::stun::MessageClass::errorResponse,
            requestHeader.method,
            std::move(requestHeader.transactionId)));
        message.newAttribute<vela::stun::extension::attrs::ResultCode>(resultCode);
        message.newAttribute<vela::stun::attrs::ErrorCode>(stunErrorCode, std::move(reasonPhrase));
        return message;
    }

    /** Success response carrying only the result code ok. */
    template<typename ConnectionPointer>
    static void sendSuccessResponse(const ConnectionPointer& connection, vela::stun::Header requestHeader)
    {
        vela::stun::Message message(vela::stun::Header(
            vela::stun::MessageClass::successResponse,
            requestHeader.method,
            std::move(requestHeader.transactionId)));
        message.newAttribute<vela::stun::extension::attrs::ResultCode>(api::ResultCode::ok);
        connection->sendMessage(std::move(message), nullptr);
    }

    /** The code's name as the error response's reason phrase (Latin-1). */
    static QByteArray resultCodeReasonPhrase(api::ResultCode resultCode);

    AbstractCloudDataProvider* cloudData() const { return m_cloudData; }

private:
    /** getMediaserverData() without the refusal line. */
    api::ResultCode verifyMediaserverData(
        const ConnectionPtr& connection,
        vela::stun::Message& request,
        MediaserverData* outData,
        QByteArray* errorMessage);

    /**
     * Common body of the two adapters above; `Output` is the response record's type, or nothing
     * for handlers that answer with a result code only.
     */
    template<typename Request, typename... Output, typename Handler, typename Processor>
    static void processParsedRequest(
        Handler handler,
        Processor* processor,
        ConnectionPtr connection,
        vela::stun::Message message)
    {
        Request request;
        if (!request.parse(message))
        {
            sendErrorResponse(
                connection, message.header, api::ResultCode::badRequest,
                vela::stun::attrs::ErrorCode::kBadRequest, request.errorText().toUtf8());
            return;
        }

        std::function<void(api::ResultCode, Output...)> completion;
        vela::stun::Header header = message.header;
        if (connection->transportProtocol() == vela::network::TransportProtocol::udp)
        {
            // Nothing else keeps a UDP request's connection object alive.
            completion =
                [header = std::move(header), connection](api::ResultCode code, Output... output)
                {
                    fillAndSendResponse(header, connection, code, &output...);
                };
        }
        else
        {
            completion =
                [header = std::move(header), weakConnection = std::weak_ptr(connection)](
                    api::ResultCode code, Output... output)
                {
                    if (const auto strongConnection = weakConnection.lock())
                        fillAndSendResponse(header, strongConnection, code, &output...);
                };
        }

        (processor->*handler)(connection, std::move(request), std::move(message), std::move(completion));
    }

    class ReplayMemory;

    AbstractCloudDataProvider* m_cloudData; //< not owned; null without the cloud
    std::unique_ptr<ReplayMemory> m_replayMemory; //< transaction ids of signed requests
    vela::utils::metrics::CounterArray<kRefusalReasonCount> m_refusedRequests; //< by RefusalReason
};

} // namespace vela::hpm
