#pragma once
// A blocking TCP client for driving the HTTP server byte by byte in tests.

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <QtCore/QByteArray>

#include "platform/socket/socket_address.h"

namespace vela_http::test {

class RawClient
{
public:
    explicit RawClient(const vela::network::SocketAddress& address): m_socket(m_ioContext)
    {
        boost::asio::ip::tcp::endpoint endpoint(
            boost::asio::ip::make_address("127.0.0.1"), address.port());
        m_socket.connect(endpoint);
        // A generous bound so that a broken server fails the test instead of hanging it.
        timeval timeout{20, 0};
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }

    void send(const QByteArray& data)
    {
        boost::asio::write(m_socket, boost::asio::buffer(data.constData(), (std::size_t) data.size()));
    }

    /** Reads one response; false when the connection ended first. */
    bool readResponse(
        boost::beast::http::response<boost::beast::http::string_body>* response, bool head = false)
    {
        boost::beast::error_code ec;
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(head);
        boost::beast::http::read(m_socket, m_buffer, parser, ec);
        if (ec)
            return false;
        *response = parser.release();
        return true;
    }

    /** Waits until the server closes the connection; true on a clean end of stream. */
    bool waitForClose()
    {
        char byte;
        boost::system::error_code ec;
        for (;;)
        {
            m_socket.read_some(boost::asio::buffer(&byte, 1), ec);
            if (ec)
                return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
        }
    }

    /** Exactly `count` bytes (after what the HTTP reader has buffered). */
    QByteArray readExactly(std::size_t count)
    {
        QByteArray data;
        const std::size_t buffered = std::min(count, m_buffer.size());
        data.append(static_cast<const char*>(m_buffer.data().data()), (int) buffered);
        m_buffer.consume(buffered);
        if ((std::size_t) data.size() < count)
        {
            std::string rest(count - data.size(), '\0');
            boost::asio::read(m_socket, boost::asio::buffer(rest));
            data.append(rest.data(), (int) rest.size());
        }
        return data;
    }

    boost::asio::ip::tcp::socket& socket() { return m_socket; }

private:
    boost::asio::io_context m_ioContext; //< runs nothing: the socket is used blocking
    boost::asio::ip::tcp::socket m_socket; //< the connection to the server
    boost::beast::flat_buffer m_buffer; //< bytes read past the last response
};

} // namespace vela_http::test
