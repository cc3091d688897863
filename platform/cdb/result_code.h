#pragma once

#include <string>

namespace vela::cdb::api {

/**
 * Outcome of a cloud database request, given to the completion handler of every call. Zero is
 * success; every other value is a failure and the call delivers no data.
 */
enum class ResultCode: int
{
    /** The request succeeded. */
    ok = 0,
    /** The service refused the credentials (HTTP 401 or 403). */
    notAuthorized = 1,
    /** The service could not be reached: name resolution, connection, TLS or time-out failure. */
    networkError = 2,
    /** The answer (or the file) is not a valid system list: bad JSON, a bad record, too big. */
    invalidResponse = 3,
    /** The service answered with an HTTP status other than 2xx, 401, 403 and 404. */
    serviceError = 4,
    /** The system list does not exist: HTTP 404, or a file:// URL naming a missing file. */
    notFound = 5,
    /** The file of a file:// URL exists but cannot be read (permissions, a directory...). */
    ioError = 6,
    /** Credentials would have gone over plain HTTP to a host that is not a loopback address. */
    insecureTransport = 7,
    /** The cloud database URL is not a usable http, https or file URL. */
    invalidUrl = 8,
    /** The request was ended before it completed: its connection was destroyed. */
    interrupted = 9,
};

/** A sentence describing the code, for logs; an unknown value gives "unknown result code N". */
std::string toString(ResultCode code);

} // namespace vela::cdb::api
