#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "asio_io_object.h"
#include "tcp_socket.h"

namespace vela::network {

/** The asio socket of a TcpSocket; used by tcp_socket.cpp and by the accept of tcp_server_socket.cpp. */
struct TcpSocket::Impl
{
    /**
     * Bound to the io_context's own executor type, which is smaller than the polymorphic one of
     * boost::asio::ip::tcp::socket in the socket and in every pending operation.
     */
    using AsioSocket =
        boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    explicit Impl(boost::asio::io_context& ioContext): socket(ioContext) {}
    /** Takes over a socket that is open (accepted) on its io_context. */
    explicit Impl(AsioSocket&& accepted): socket(std::move(accepted)) {}

    detail::AsioIoObject<AsioSocket> socket; //< held in place
};

} // namespace vela::network
