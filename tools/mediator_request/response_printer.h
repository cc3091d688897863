#pragma once

#include <QtCore/QString>

#include "platform/stun/message.h"

namespace vela::tools {

/**
 * The text of a mediator's answer, for people: a first line with the message class, the result
 * code (number and name) and the STUN error (code and reason) when there is one, then the fields
 * of the answer's record (listen, getConnectionState) and one line per attribute.
 *
 *   listen: error response, result code 3 (notAuthorized), error 401 "Wrong message integrity"
 *     attribute 0xe000 ResultCode = 3 (notAuthorized)
 *     attribute 0x0009 ERROR-CODE = 401 Wrong message integrity
 */
class ResponsePrinter
{
public:
    static QString toText(const QString& requestName, const vela::stun::Message& response);

    /** Result code attribute value, or -1 when the answer has none. */
    static int resultCode(const vela::stun::Message& response);
};

} // namespace vela::tools
