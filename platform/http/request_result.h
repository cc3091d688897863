#pragma once

#include <memory>

#include "platform/http/abstract_msg_body_source.h"
#include "platform/http/http_types.h"
#include "platform/utils/move_only_func.h"

namespace vela_http {

class HttpServerConnection;

/** What the connection does around the answer of one request. */
struct ConnectionEvents
{
    /**
     * Runs on the connection's I/O thread once the whole answer has been written. It may take the
     * socket out of the connection (protocol upgrade); after that the connection is finished.
     */
    vela::utils::MoveOnlyFunc<void(HttpServerConnection*)> onResponseHasBeenSent;
};

/** The outcome of a request as a handler reports it: status, optional body, after-send action. */
class RequestResult
{
public:
    RequestResult(int statusCode);
    RequestResult(int statusCode, std::unique_ptr<AbstractMsgBodySource> body);
    RequestResult(RequestResult&&) noexcept = default;
    RequestResult& operator=(RequestResult&&) noexcept = default;

    int statusCode; //< the HTTP status code of the answer
    std::unique_ptr<AbstractMsgBodySource> body; //< the body and its type; null for none
    ConnectionEvents connectionEvents; //< actions bound to the answer's delivery
};

/** Called by a handler, exactly once, from any thread. */
using RequestProcessedHandler = vela::utils::MoveOnlyFunc<void(RequestResult)>;

} // namespace vela_http
