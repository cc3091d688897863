#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include "network/http/server/http_message_dispatcher.h"
#include "platform/cdb/system_data.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/utils/move_only_func.h"
#include "platform/utils/mutex.h"

namespace vela::cdb::test {

/**
 * A small cloud database service on 127.0.0.1 (port chosen by the system) for tests: it answers
 * GET <path>/api/systems with the configured systems or a configured status and body, checks HTTP
 * Basic credentials when they are set, records what it received and can hold requests unanswered.
 */
class CloudDbTestServer
{
public:
    struct ReceivedRequest
    {
        QByteArray method; //< request method
        QByteArray target; //< path and query as received
        QByteArray authorization; //< the Authorization header, or empty
        QByteArray accept; //< the Accept header, or empty
    };

    CloudDbTestServer();
    /** Answers held requests with 503, then stops the server. */
    ~CloudDbTestServer();

    /** "http://127.0.0.1:<port>". */
    QUrl url() const;

    /** Answer 200 with {"systems": [...]} of these systems from now on. */
    void setSystems(const std::vector<api::SystemData>& systems);
    /** Answer with this status and body from now on. */
    void setResponse(int statusCode, QByteArray body);
    /** Require these Basic credentials (401 otherwise); both empty: accept any request. */
    void setRequiredCredentials(std::string user, std::string password);
    /** While set, requests are recorded but not answered until releaseHeldRequests(). */
    void setHoldRequests(bool hold);
    /** Answers every held request with the current answer. */
    void releaseHeldRequests();

    int requestCount() const;
    /** Waits until at least `count` requests have arrived; false on time-out. */
    bool waitForRequestCount(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::vector<ReceivedRequest> requests() const;

    /** The JSON document of a system list. */
    static QByteArray toJson(const std::vector<api::SystemData>& systems);

private:
    class Handler;
    struct Answer
    {
        int statusCode = 200; //< HTTP status of the answer
        QByteArray body; //< the JSON body
    };

    /** What the answer depends on, taken from the request on the connection's thread. */
    struct RequestKey
    {
        bool isSystemList = false; //< GET of a path ending with /api/systems
        QByteArray authorization; //< the Authorization header
    };

    void onRequest(const vela_http::Request& request, vela_http::RequestProcessedHandler completion);
    Answer answerFor(const RequestKey& request) const;

    mutable vela::utils::KwMutex m_mutex; //< guards the members below
    mutable vela::utils::KwWaitCondition m_requestArrived; //< woken on every request
    Answer m_answer; //< what is answered
    QByteArray m_requiredAuthorization; //< the expected Authorization header, or empty
    bool m_holdRequests = false; //< requests are held while set
    std::vector<std::pair<RequestKey, vela_http::RequestProcessedHandler>> m_held; //< unanswered
    std::vector<ReceivedRequest> m_requests; //< every request received

    vela_http::MessageDispatcher m_dispatcher; //< routes everything to Handler
    std::unique_ptr<vela_http::HttpStreamSocketServer> m_server; //< the listening server
};

} // namespace vela::cdb::test
