/*
 * Builds a request's outcome from a status code, taking ownership of the body if one is given.
 */
#include "platform/http/request_result.h"

namespace vela_http {

RequestResult::RequestResult(int statusCode):
    statusCode(statusCode)
{
}

RequestResult::RequestResult(int statusCode, std::unique_ptr<AbstractMsgBodySource> body):
    statusCode(statusCode),
    body(std::move(body))
{
}

} // namespace vela_http
