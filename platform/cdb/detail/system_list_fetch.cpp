#include "platform/cdb/detail/system_list_fetch.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrlQuery>

#include "platform/cdb/system_list_parser.h"
#include "platform/socket/host_address.h"
#include "platform/utils/log/log.h"

namespace vela::cdb::api::detail {

namespace {

QString displayUrl(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

} // namespace

SystemListFetch::SystemListFetch(
    vela::network::aio::AbstractAioThread* aioThread,
    QUrl url,
    std::string user,
    std::string password,
    SystemFilter filter,
    DoneHandler handler,
    vela::utils::MoveOnlyFunc<void()> onFinished)
    :
    BasicPollable(aioThread),
    m_url(std::move(url)),
    m_user(std::move(user)),
    m_password(std::move(password)),
    m_filter(std::move(filter)),
    m_handler(std::move(handler)),
    m_onFinished(std::move(onFinished))
{
}

SystemListFetch::~SystemListFetch()
{
    // The stop has to happen in this destructor: once the base destructor runs, virtual calls no
    // longer reach this class's stopWhileInAioThread(), and m_httpClient is already gone.
    pleaseStopSync();
}

void SystemListFetch::start()
{
    post([this]() { startInAioThread(); });
}

QUrl SystemListFetch::systemListUrl(const QUrl& baseUrl, const SystemFilter& filter)
{
    QUrl url = baseUrl.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString path = url.path();
    // Keeps the joined path free of double slashes: "/base/" becomes "/base" and then
    // "/base/api/systems", while "/" shrinks to nothing and gives "/api/systems".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QLatin1String(kSystemListPath));
    // Tests whether the option is set, not its value: a filter set to false still adds
    // "?mediatorEnabled=false".
    if (filter.mediatorEnabled)
    {
        QUrlQuery query;
        query.addQueryItem(
            QStringLiteral("mediatorEnabled"),
            *filter.mediatorEnabled ? QStringLiteral("true") : QStringLiteral("false"));
        url.setQuery(query);
    }
    return url;
}

void SystemListFetch::stopWhileInAioThread()
{
    // Null for a file fetch, and for an HTTP fetch stopped before its request was made.
    if (m_httpClient)
        m_httpClient->pleaseStopSync();
}

void SystemListFetch::startInAioThread()
{
    const QString scheme = m_url.scheme().toLower();
    if (scheme == QLatin1String("file"))
    {
        readFile();
        return;
    }

    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || m_url.host().isEmpty())
    {
        VELA_WARNING(this, "The cloud database URL '%1' is not a usable http, https or file URL",
            displayUrl(m_url));
        finish(ResultCode::invalidUrl);
        return;
    }

    const bool hasCredentials = !m_user.empty() || !m_password.empty();
    if (hasCredentials && scheme == QLatin1String("http")
        && !vela::network::HostAddress(m_url.host()).isLoopback())
    {
        VELA_ERROR(this,
            "Refusing to send the cloud database credentials over plain HTTP to %1: "
            "use an https URL or a loopback address. No request was sent",
            displayUrl(m_url));
        finish(ResultCode::insecureTransport);
        return;
    }

    vela_http::HttpHeaders headers;
    headers.emplace("Accept", "application/json");
    if (hasCredentials)
    {
        const QByteArray userPass = QByteArray::fromStdString(m_user) + ':' + QByteArray::fromStdString(m_password);
        headers.emplace("Authorization", "Basic " + userPass.toBase64());
    }

    m_httpClient = vela_http::AsyncHttpClient::create(getAioThread());
    m_httpClient->setAdditionalHeaders(std::move(headers));
    m_httpClient->setMaxResponseBodySize(SystemListParser::kMaxDocumentSize);
    // The client is stopped before this object goes: the handler never outlives it.
    m_httpClient->doGet(
        systemListUrl(m_url, m_filter),
        [this](vela_http::AsyncHttpClientPtr client)
        {
            if (!client || client->lastSysErrorCode() == SystemError::interrupted)
                return; //< this fetch stops: its own handler is not called any more
            onHttpDone();
        });
}

void SystemListFetch::readFile()
{
    const QString path = m_url.toLocalFile();
    if (path.isEmpty() || (!m_url.host().isEmpty()
        && m_url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0))
    {
        VELA_WARNING(this, "The cloud database URL '%1' does not name a local file (write file:///absolute/path)",
            displayUrl(m_url));
        finish(ResultCode::invalidUrl);
        return;
    }

    const QFileInfo info(path);
    if (!info.exists())
    {
        VELA_WARNING(this, "The system list file %1 does not exist", path);
        finish(ResultCode::notFound);
        return;
    }
    if (!info.isFile())
    {
        VELA_WARNING(this, "The system list file %1 is not a regular file", path);
        finish(ResultCode::ioError);
        return;
    }
    if (info.size() > SystemListParser::kMaxDocumentSize)
    {
        VELA_WARNING(this, "The system list file %1 is bigger than %2 bytes",
            path, SystemListParser::kMaxDocumentSize);
        finish(ResultCode::invalidResponse);
        return;
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
        VELA_WARNING(this, "Cannot read the system list file %1: %2", path, file.errorString());
        finish(ResultCode::ioError);
        return;
    }
    // The file may have grown since its size was checked. Asking for one byte above the limit,
    // 16777217 instead of 16777216, lets the parser see the excess and refuse the document instead
    // of parsing a cut one.
    const QByteArray document = file.read(SystemListParser::kMaxDocumentSize + 1);
    // read() returns an empty array on failure as well as for an empty file, so only the error
    // state tells them apart. An empty file goes on to the parser and ends as invalidResponse.
    if (file.error() != QFileDevice::NoError)
    {
        VELA_WARNING(this, "Cannot read the system list file %1: %2", path, file.errorString());
        finish(ResultCode::ioError);
        return;
    }
    parseAndFinish(document, path);
}

void SystemListFetch::onHttpDone()
{
    const QString url = displayUrl(m_httpClient->url());
    if (m_httpClient->failed())
    {
        const auto error = m_httpClient->lastSysErrorCode();
        if (error == SystemError::messageTooLarge)
        {
            VELA_WARNING(this, "The system list from %1 is too big", url);
            finish(ResultCode::invalidResponse);
            return;
        }
        VELA_DEBUG(this, "Cannot get the system list from %1: %2", url, SystemError::toString(error));
        finish(ResultCode::networkError);
        return;
    }

    const int status = m_httpClient->responseStatusCode();
    // A 2xx status alone is not success: a 204 with an empty body goes on to the parser and ends
    // as invalidResponse.
    if (!vela_http::StatusCode::isSuccessCode(status))
    {
        VELA_DEBUG(this, "The cloud database answered GET %1 with HTTP status %2", url, status);
        if (status == vela_http::StatusCode::unauthorized || status == vela_http::StatusCode::forbidden)
            finish(ResultCode::notAuthorized);
        else if (status == vela_http::StatusCode::notFound)
            finish(ResultCode::notFound);
        else
            finish(ResultCode::serviceError);
        return;
    }
    parseAndFinish(m_httpClient->fetchMessageBodyBuffer(), url);
}

void SystemListFetch::parseAndFinish(const QByteArray& document, const QString& source)
{
    std::vector<SystemData> systems;
    QString errorText;
    if (!SystemListParser::parse(document, &systems, &errorText))
    {
        VELA_WARNING(this, "The system list from %1 is invalid: %2", source, errorText);
        finish(ResultCode::invalidResponse);
        return;
    }

    // Needed even though the HTTP query carries the filter, because a file is read whole. With the
    // filter set to true, records flagged true, false, true leave the first and third, in that
    // order.
    if (!m_filter.isEmpty())
    {
        std::vector<SystemData> filtered;
        for (auto& system: systems)
        {
            if (m_filter.matches(system.mediatorEnabled))
                filtered.push_back(std::move(system));
        }
        systems = std::move(filtered);
    }
    VELA_VERBOSE(this, "Got %1 system(s) from %2", (int) systems.size(), source);
    finish(ResultCode::ok, std::move(systems));
}

void SystemListFetch::finish(ResultCode code, std::vector<SystemData> systems)
{
    // The owner's clean-up may release this object: keep it alive to the end of this call.
    const auto self = shared_from_this();

    // Moved out and cleared before the call, so the handler can't be run a second time through
    // this member, even if the call leads back here.
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    if (handler)
        handler(code, std::move(systems));

    // Stopped from inside the handler (its owner was destroyed there): touch nothing else.
    if (isStopped())
        return;
    // Runs after the handler has returned, which is why SystemManager still counts the request as
    // in flight during the handler.
    auto onFinished = std::move(m_onFinished);
    m_onFinished = nullptr;
    if (onFinished)
        onFinished();
}

} // namespace vela::cdb::api::detail
