#pragma once

#include <chrono>

#include <QtCore/QByteArray>

#include "platform/socket/socket_address.h"

namespace vela::test {

/**
 * One "GET `path`" with "Connection: close" over a blocking TCP connection; the whole answer,
 * read until the server closes or `timeout` passes. A connection that fails gives a short text
 * that is no HTTP answer ("no address", "no socket", "not connected").
 */
QByteArray blockingHttpGet(
    const SocketAddress& server,
    const QByteArray& path,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace vela::test
