/*
 * Keeps an answer's body in memory; takeBody swaps the bytes out instead of copying them, leaving
 * nothing behind.
 */
#include "platform/http/buffer_source.h"

namespace vela_http {

BufferSource::BufferSource(QByteArray mimeType, QByteArray body):
    m_mimeType(std::move(mimeType)),
    m_body(std::move(body))
{
}

QByteArray BufferSource::mimeType() const
{
    return m_mimeType;
}

QByteArray BufferSource::takeBody()
{
    QByteArray body;
    body.swap(m_body);
    return body;
}

} // namespace vela_http
