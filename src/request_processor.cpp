/*
 * Establishes which server sent a STUN request before a handler acts on it. The system and server
 * ids are read from the message attributes, then the system is looked up in the cloud data and its
 * key checks the message integrity. authenticateRequest wraps these steps and answers a rejected
 * request itself, so a handler only has to stop when it gets false.
 */
#include "request_processor.h"

#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/utils/log/log.h"

namespace vela::hpm {

RequestProcessor::RequestProcessor(AbstractCloudDataProvider* cloudData):
    m_cloudData(cloudData)
{
}

RequestProcessor::~RequestProcessor() = default;

// On success only `outData` is written, on failure only `errorMessage`, so the caller's identity
// stays untouched when a request is rejected.
api::ResultCode RequestProcessor::getMediaserverData(
    const ConnectionPtr& connection,
    vela::stun::Message& request,
    MediaserverData* outData,
    QByteArray* errorMessage)
{
    using namespace vela::stun::extension;

    const auto systemIdAttribute = request.getAttribute<vela::stun::attrs::Unknown>(attrs::SystemId::kType);
    if (!systemIdAttribute)
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2 without SystemId",
            request.header.method, connection->getSourceAddress());
        *errorMessage = "Attribute SystemId is required";
        return api::ResultCode::badRequest;
    }

    const auto serverIdAttribute = request.getAttribute<vela::stun::attrs::Unknown>(attrs::ServerId::kType);
    if (!serverIdAttribute)
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2 without ServerId",
            request.header.method, connection->getSourceAddress());
        *errorMessage = "Attribute ServerId is required";
        return api::ResultCode::badRequest;
    }

    MediaserverData identity(systemIdAttribute->getString(), serverIdAttribute->getString());

    // Without a cloud data provider there is no key to check against: the ids are accepted as
    // sent, and both attributes are still required.
    if (!m_cloudData)
    {
        *outData = std::move(identity);
        return api::ResultCode::ok;
    }

    const auto system = m_cloudData->getSystem(identity.systemId);
    if (!system)
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2, system %3 could not be found",
            request.header.method, connection->getSourceAddress(), identity.systemId);
        *errorMessage = "System could not be found";
        return api::ResultCode::notAuthorized;
    }

    // The key belongs to the system, not to the single server, so this proves the system id; the
    // server id is covered as part of the signed message.
    if (!request.verifyIntegrity(identity.systemId, system->authKey))
    {
        VELA_DEBUG(this, "Ignoring request %1 from %2 (system %3) with wrong message integrity",
            request.header.method, connection->getSourceAddress(), identity.systemId);
        *errorMessage = "Wrong message integrity";
        return api::ResultCode::notAuthorized;
    }

    *outData = std::move(identity);
    return api::ResultCode::ok;
}

// After false the error response has already been sent; answering again would give one request two
// responses.
bool RequestProcessor::authenticateRequest(
    const ConnectionPtr& connection,
    vela::stun::Message& request,
    MediaserverData* outData)
{
    QByteArray errorMessage;
    const auto resultCode = getMediaserverData(connection, request, outData, &errorMessage);
    if (resultCode != api::ResultCode::ok)
    {
        sendErrorResponse(
            connection, request.header, resultCode,
            api::resultCodeToStunErrorCode(resultCode), std::move(errorMessage));
        return false;
    }
    return true;
}

QByteArray RequestProcessor::resultCodeReasonPhrase(api::ResultCode resultCode)
{
    return QString(api::toString(resultCode)).toLatin1();
}

} // namespace vela::hpm
