#pragma once

#include <QtCore/QByteArray>

namespace vela_http {

/** The body of an answer together with its content type. */
class AbstractMsgBodySource
{
public:
    virtual ~AbstractMsgBodySource() = default;

    /** The value of the Content-Type header ("application/json"). */
    virtual QByteArray mimeType() const = 0;
    /** Hands the whole body over; a second call gives an empty array. */
    virtual QByteArray takeBody() = 0;
};

} // namespace vela_http
