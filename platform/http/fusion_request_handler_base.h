#pragma once

#include <QtCore/QByteArray>

#include "boost/optional.hpp"
#include "platform/http/abstract_http_request_handler.h"
#include "platform/http/fusion_request_result.h"

namespace vela_http {

/** Output formats of fusion handlers. */
enum class DataFormat
{
    json,
};

QString toString(DataFormat format);
/** "application/json" for JSON. */
QByteArray serializationFormatToHttpContentType(DataFormat format);

/**
 * Base of the handlers that answer with one serialised record. It chooses the output format of a
 * request (getDataFormat) and keeps it for the answer.
 *
 * Format negotiation, first rule that applies:
 * 1. The query item "format" ("?format=json"): its value names the format, case-insensitively;
 *    an unknown name is answered 406 notAcceptable.
 * 2. The Accept header: the first media range, in the order written, that is acceptable and not
 *    excluded with "q=0" decides: "application/json", "application/" followed by a star, and
 *    star-slash-star give JSON.
 *    When no range is acceptable the answer is 406 notAcceptable.
 * 3. Neither present (or an empty Accept): JSON.
 */
class FusionRequestHandlerBase: public AbstractHttpRequestHandler
{
public:
    /**
     * The format to answer `request` in. When none can be served, fills `errorResult` with the
     * notAcceptable result and returns none.
     */
    boost::optional<DataFormat> getDataFormat(const Request& request, FusionRequestResult* errorResult);

    /** The format chosen by the last getDataFormat (JSON before that). */
    DataFormat outputDataFormat() const { return m_outputDataFormat; }

protected:
    /**
     * Finishes the request with `statusCode` and `body`. A body is dropped when the status allows
     * none.
     */
    static void completeRequest(
        RequestProcessedHandler* completionHandler,
        int statusCode,
        std::unique_ptr<AbstractMsgBodySource> body);

private:
    DataFormat m_outputDataFormat = DataFormat::json; //< the format of the answer's body
};

} // namespace vela_http
