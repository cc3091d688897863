#pragma once

#include <functional>
#include <memory>

#include <QtCore/QByteArray>

#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/abstract_http_request_handler.h"
#include "platform/http/buffer_source.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/socket/socket_address.h"
#include "platform/utils/json/kw_json_rest_result.h"
#include "platform/utils/json/kw_ping_reply.h"
#include "platform/utils/uuid.h"

namespace vela::hpm::test {

/** A server module's ping resource on loopback: "GET /api/ping" answers with a fixed body. */
class PingHttpServer
{
public:
    /** Answers with a REST result whose reply is a ping reply carrying `moduleGuid`. */
    explicit PingHttpServer(const KwUuid& moduleGuid): PingHttpServer(pingBody(moduleGuid)) {}

    /** Answers with `body` as it is. */
    explicit PingHttpServer(QByteArray body):
        m_body(std::move(body))
    {
        m_dispatcher.registerRequestProcessor<Handler>(
            QStringLiteral("/api/ping"),
            [this]() { return std::make_unique<Handler>(m_body); },
            "GET");
        m_server = std::make_unique<vela_http::HttpStreamSocketServer>(nullptr, &m_dispatcher);
        m_server->bind(SocketAddress::anyPrivateAddress);
        m_server->listen(128);
    }

    ~PingHttpServer()
    {
        m_server->pleaseStopSync();
    }

    SocketAddress address() const { return m_server->getLocalAddress(); }

    static QByteArray pingBody(const KwUuid& moduleGuid)
    {
        KwPingReply reply;
        reply.moduleGuid = moduleGuid;
        return KwJsonRestResult(reply.toJson()).toJsonText();
    }

private:
    class Handler: public vela_http::AbstractHttpRequestHandler
    {
    public:
        explicit Handler(QByteArray body): m_body(std::move(body)) {}

    protected:
        void processRequest(
            vela_http::HttpServerConnection* /*connection*/,
            vela::utils::stree::ResourceContainer /*authInfo*/,
            vela_http::Request /*request*/,
            vela_http::Response* /*response*/,
            vela_http::RequestProcessedHandler completionHandler) override
        {
            completionHandler(vela_http::RequestResult(
                200, std::make_unique<vela_http::BufferSource>("application/json", m_body)));
        }

    private:
        const QByteArray m_body; //< the answer
    };

    const QByteArray m_body; //< what every ping gets
    vela_http::MessageDispatcher m_dispatcher; //< routes /api/ping
    std::unique_ptr<vela_http::HttpStreamSocketServer> m_server; //< listens on loopback
};

} // namespace vela::hpm::test
