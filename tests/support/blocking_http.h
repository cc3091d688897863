#pragma once

#include <chrono>
#include <functional>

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

/**
 * Asks for `path` again and again (one blockingHttpGet() after the other) until `accepted` takes
 * the answer; false when `deadline` passes first.
 */
bool waitForHttpAnswer(
    const SocketAddress& server,
    const QByteArray& path,
    const std::function<bool(const QByteArray&)>& accepted,
    std::chrono::milliseconds deadline);

/** Waits until the /metrics page holds `sample` ("name value") as a whole line. */
bool waitForMetricLine(
    const SocketAddress& server, const QByteArray& sample, std::chrono::milliseconds deadline);

} // namespace vela::test
