// Requests per second of the HTTP server with a small JSON handler, over keep-alive connections
// on loopback (one blocking client connection per benchmark thread), and the cost of parsing
// one request head.

#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "network/http/server/abstract_fusion_request_handler.h"
#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/http/message_parser.h"
#include "platform/utils/log/log.h"

namespace {

namespace http = boost::beast::http;

// Serialised by toJson() into a body of two fields, so writing the reply costs little next to the
// HTTP work being measured.
struct Status
{
    int count = 0; //< a small value to report

    QJsonObject toJson() const { return QJsonObject{{"count", count}, {"state", "ok"}}; }
};

// Takes no input (void) and completes inside processRequest() without waiting for anything, so a
// request costs little beyond the server's own path.
class StatusHandler: public vela_http::AbstractFusionRequestHandler<void, Status>
{
protected:
    void processRequest(
        vela_http::HttpServerConnection*, const vela_http::Request&,
        vela::utils::stree::ResourceContainer) override
    {
        requestCompleted(vela_http::FusionRequestResult(), Status{42});
    }
};

/** One server for the whole program. */
struct Server
{
    // Aborts when the server cannot bind or listen, since no benchmark could give a result then.
    // The port is asked from the server only after bind(), when it is known.
    Server()
    {
        vela::utils::log::setMaxLevel(vela::utils::log::Level::warning);
        dispatcher.registerRequestProcessor<StatusHandler>(
            "/status", []() { return std::make_unique<StatusHandler>(); });
        server = std::make_unique<vela_http::HttpStreamSocketServer>(nullptr, &dispatcher);
        if (!server->bind(vela::network::SocketAddress::anyPrivateAddress) || !server->listen(128))
            abort();
        port = server->getLocalAddress().port();
    }

    // Declared before the server, which holds a pointer to it, so that it is destroyed after the
    // server.
    vela_http::MessageDispatcher dispatcher; //< routes /status
    std::unique_ptr<vela_http::HttpStreamSocketServer> server; //< the server measured
    uint16_t port = 0; //< where it listens
};

Server& server()
{
    // A function-local static is initialised once even when several benchmark threads arrive
    // together: the others wait until the server listens.
    static Server instance;
    return instance;
}

void BM_KeepAliveJsonRequests(benchmark::State& state)
{
    const uint16_t port = server().port;
    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::socket socket(ioContext);
    // Connecting happens before the timed loop, so only request round trips are measured.
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    const std::string request = "GET /status HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n\r\n";
    // Kept across iterations because a read may leave bytes in it that belong to the next
    // response.
    boost::beast::flat_buffer buffer;
    for (auto _: state)
    {
        boost::asio::write(socket, boost::asio::buffer(request));
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.result_int() != 200)
        {
            state.SkipWithError("unexpected status");
            break;
        }
        benchmark::DoNotOptimize(response.body().size());
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because the client threads spend much of each round trip blocked in read,
// which CPU time would not count.
BENCHMARK(BM_KeepAliveJsonRequests)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

/** Requests sent `state.range(0)` at a time on one connection, then their answers read in order. */
void BM_PipelinedJsonRequests(benchmark::State& state)
{
    const uint16_t port = server().port;
    const auto depth = static_cast<int>(state.range(0));
    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::socket socket(ioContext);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    std::string requests;
    for (int i = 0; i < depth; ++i)
        requests += "GET /status HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n\r\n";
    boost::beast::flat_buffer buffer;
    for (auto _: state)
    {
        boost::asio::write(socket, boost::asio::buffer(requests));
        for (int i = 0; i < depth; ++i)
        {
            http::response<http::string_body> response;
            http::read(socket, buffer, response);
            if (response.result_int() != 200)
            {
                state.SkipWithError("unexpected status");
                return;
            }
            benchmark::DoNotOptimize(response.body().size());
        }
    }
    state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_PipelinedJsonRequests)->Arg(1)->Arg(10)->UseRealTime();

void BM_ParseRequestHead(benchmark::State& state)
{
    const QByteArray request = "GET /mediator/statistics/listening_peers?format=json HTTP/1.1\r\n"
        "Host: mediator.example\r\nAccept: application/json\r\nUser-Agent: bench\r\n"
        "Connection: keep-alive\r\n\r\n";
    vela_http::MessageParser parser;
    for (auto _: state)
    {
        vela_http::Message message;
        // The parser fills the message it is pointed at, so each iteration sets a new one before
        // parse() and resets the parser afterwards for reuse.
        parser.setMessage(&message);
        std::size_t processed = 0;
        benchmark::DoNotOptimize(parser.parse(request, &processed));
        parser.reset();
    }
    state.SetBytesProcessed(state.iterations() * request.size());
}
BENCHMARK(BM_ParseRequestHead);

} // namespace

BENCHMARK_MAIN();
