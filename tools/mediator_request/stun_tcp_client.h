#pragma once

#include <chrono>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"
#include "platform/stun/message_parser.h"

namespace vela::tools {

/**
 * A blocking STUN-over-TCP connection to a mediator: connects (host names are resolved), sends
 * requests and waits, up to a deadline, for the response with the request's transaction id.
 * Messages with other transaction ids (indications) are skipped.
 */
class StunTcpClient
{
public:
    StunTcpClient() = default;
    ~StunTcpClient();

    StunTcpClient(const StunTcpClient&) = delete;
    StunTcpClient& operator=(const StunTcpClient&) = delete;

    /** False, with the reason in errorText(), when no connection could be made in time. */
    bool connect(const SocketAddress& server, std::chrono::milliseconds timeout);

    /** The response to `request`, or none (reason in errorText()) on time-out, close or bad data. */
    boost::optional<vela::stun::Message> request(
        const vela::stun::Message& request, std::chrono::milliseconds timeout);

    /** The local endpoint of the connection. */
    SocketAddress localAddress() const;

    const QString& errorText() const { return m_errorText; }

    void close();

private:
    bool sendAll(const QByteArray& data, std::chrono::steady_clock::time_point deadline);
    boost::optional<vela::stun::Message> receive(std::chrono::steady_clock::time_point deadline);
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline);

    int m_fd = -1; //< the connected socket, or -1
    vela::stun::MessageParser m_parser; //< reads messages from the stream
    QByteArray m_buffer; //< received bytes not parsed yet
    QString m_errorText; //< why the last operation failed
};

} // namespace vela::tools
