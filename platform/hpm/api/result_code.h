#pragma once

#include <cstdint>

#include <QtCore/QString>

namespace vela::hpm::api {

/**
 * Outcome of a mediator request, carried in the ResultCode attribute (0xE000) of every answer.
 * Values 1, 2 and 6 are produced by the client side for transport errors, unparsable answers and
 * error answers without a result code.
 */
enum class ResultCode: std::int32_t
{
    ok = 0,
    networkError = 1,
    responseParseError = 2,
    notAuthorized = 3,
    badRequest = 4,
    notFound = 5,
    otherLogicError = 6,
    notImplemented = 7,
    noEndpoints = 8,
    timedOut = 9,
    serverConnectionClosed = 10,
    noReplyFromServer = 11,
    badTransport = 12,
};

/** The name of the code ("ok", "notAuthorized", ...); an unknown value gives its number. */
QString toString(ResultCode code);

/** Reads a name written by toString(); false for any other text. */
bool fromString(const QString& text, ResultCode* code);

/**
 * The STUN error code (RFC 5389, section 15.6) of an error answer carrying `code`:
 * ok 0 (not an error); badRequest, badTransport 400; notAuthorized 401; notFound, noEndpoints
 * 404; timedOut 408; notImplemented 501; serverConnectionClosed 503; noReplyFromServer 504;
 * networkError, responseParseError, otherLogicError and unknown values 500.
 */
int resultCodeToStunErrorCode(ResultCode code);

} // namespace vela::hpm::api
