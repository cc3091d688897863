#pragma once

#include <string>
#include <vector>

#include <QtCore/QUrl>

#include "platform/aio/basic_pollable.h"
#include "platform/cdb/result_code.h"
#include "platform/cdb/system_data.h"
#include "platform/cdb/system_filter.h"
#include "platform/http/async_http_client.h"
#include "platform/utils/move_only_func.h"

namespace vela::cdb::api::detail {

/**
 * One request for the system list, on the cloud database client's I/O thread.
 *
 * - http(s)://host[:port][/base]: GET <base>/api/systems (with "?mediatorEnabled=true|false" when the
 *   filter sets it), "Accept: application/json" and HTTP Basic credentials. Credentials go only over
 *   https or to a loopback host (127.0.0.0/8, ::1, "localhost"); otherwise nothing is sent and the
 *   fetch fails with insecureTransport. Without credentials (empty user and password) no
 *   Authorization header is sent and plain HTTP is allowed anywhere.
 * - file:///path: the same JSON document read from the local file.
 *
 * The done handler runs exactly once, on the I/O thread, never inside start(): with the outcome,
 * or with ResultCode::interrupted inside the stop (pleaseStopSync, or destruction) of a fetch
 * that has not finished. The owner's clean-up runs only after a fetch that finished by itself.
 * Owned with deferred deletion (aio::makeShared()): the clean-up may drop the owner's reference.
 */
class SystemListFetch: public vela::network::aio::BasicPollable
{
public:
    using DoneHandler = vela::utils::MoveOnlyFunc<void(ResultCode, std::vector<SystemData>)>;

    /** Path of the system list below the base URL. */
    static constexpr char kSystemListPath[] = "/api/systems";

    SystemListFetch(
        vela::network::aio::AbstractAioThread* aioThread,
        QUrl url,
        std::string user,
        std::string password,
        SystemFilter filter,
        DoneHandler handler,
        vela::utils::MoveOnlyFunc<void()> onFinished);
    ~SystemListFetch() override;

    /** Starts the fetch on the I/O thread. */
    void start();

    /** The URL of the HTTP request for a base URL (user info removed, filter as query). */
    static QUrl systemListUrl(const QUrl& baseUrl, const SystemFilter& filter);

protected:
    void stopWhileInAioThread() override;

private:
    void startInAioThread();
    void readFile();
    void onHttpDone();
    void parseAndFinish(const QByteArray& document, const QString& source);
    void finish(ResultCode code, std::vector<SystemData> systems = {});

    const QUrl m_url; //< the cloud database URL as configured (may carry user info; never logged so)
    const std::string m_user; //< login, UTF-8
    const std::string m_password; //< password, UTF-8; never logged
    const SystemFilter m_filter; //< which systems to deliver
    DoneHandler m_handler; //< the caller's handler; empty once called
    vela::utils::MoveOnlyFunc<void()> m_onFinished; //< the owner's clean-up, after the handler
    vela_http::AsyncHttpClientPtr m_httpClient; //< the HTTP request in progress (http(s) only)
};

} // namespace vela::cdb::api::detail
