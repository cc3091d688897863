#include "platform/cdb/result_code.h"

namespace vela::cdb::api {

std::string toString(ResultCode code)
{
    switch (code)
    {
        case ResultCode::ok:
            return "ok";
        case ResultCode::notAuthorized:
            return "not authorized: the cloud database refused the credentials";
        case ResultCode::networkError:
            return "network error: the cloud database could not be reached";
        case ResultCode::invalidResponse:
            return "invalid response: the answer is not a valid system list";
        case ResultCode::serviceError:
            return "service error: the cloud database answered with an unexpected HTTP status";
        case ResultCode::notFound:
            return "not found: the system list does not exist at the cloud database URL";
        case ResultCode::ioError:
            return "I/O error: the system list file cannot be read";
        case ResultCode::insecureTransport:
            return "insecure transport: credentials are sent only over https or to a loopback address";
        case ResultCode::invalidUrl:
            return "invalid URL: the cloud database URL is not a usable http, https or file URL";
        case ResultCode::interrupted:
            return "interrupted: the request was ended before it completed";
    }
    return "unknown result code " + std::to_string(static_cast<int>(code));
}

} // namespace vela::cdb::api
