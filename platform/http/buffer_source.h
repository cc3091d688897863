#pragma once

#include "platform/http/abstract_msg_body_source.h"

namespace vela_http {

/** A body held in memory. */
class BufferSource: public AbstractMsgBodySource
{
public:
    BufferSource(QByteArray mimeType, QByteArray body);

    QByteArray mimeType() const override;
    QByteArray takeBody() override;

private:
    QByteArray m_mimeType; //< the content type of the body
    QByteArray m_body; //< the body, until taken
};

} // namespace vela_http
