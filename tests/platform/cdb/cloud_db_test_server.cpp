#include "tests/platform/cdb/cloud_db_test_server.h"

#include <stdexcept>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "platform/http/buffer_source.h"

namespace vela::cdb::test {

class CloudDbTestServer::Handler: public vela_http::AbstractHttpRequestHandler
{
public:
    explicit Handler(CloudDbTestServer* server): m_server(server) {}

protected:
    void processRequest(
        vela_http::HttpServerConnection* /*connection*/,
        vela::utils::stree::ResourceContainer /*authInfo*/,
        vela_http::Request request,
        vela_http::Response* /*response*/,
        vela_http::RequestProcessedHandler completionHandler) override
    {
        m_server->onRequest(request, std::move(completionHandler));
    }

private:
    CloudDbTestServer* m_server; //< not owned
};

CloudDbTestServer::CloudDbTestServer()
{
    m_answer.body = toJson({});
    m_dispatcher.registerRequestProcessor<Handler>(
        vela_http::kAnyPath, [this]() { return std::make_unique<Handler>(this); });
    m_server = std::make_unique<vela_http::HttpStreamSocketServer>(nullptr, &m_dispatcher);
    if (!m_server->bind(vela::network::SocketAddress::anyPrivateAddress) || !m_server->listen(128))
        throw std::runtime_error("The test cloud database server cannot listen");
}

CloudDbTestServer::~CloudDbTestServer()
{
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        m_answer = Answer{503, QByteArray()};
        m_holdRequests = false;
    }
    releaseHeldRequests();
    m_server->pleaseStopSync();
}

QUrl CloudDbTestServer::url() const
{
    return QUrl(QStringLiteral("http://%1").arg(m_server->getLocalAddress().toString()));
}

void CloudDbTestServer::setSystems(const std::vector<api::SystemData>& systems)
{
    setResponse(200, toJson(systems));
}

void CloudDbTestServer::setResponse(int statusCode, QByteArray body)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    m_answer = Answer{statusCode, std::move(body)};
}

void CloudDbTestServer::setRequiredCredentials(std::string user, std::string password)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    if (user.empty() && password.empty())
    {
        m_requiredAuthorization.clear();
        return;
    }
    m_requiredAuthorization = "Basic "
        + (QByteArray::fromStdString(user) + ':' + QByteArray::fromStdString(password)).toBase64();
}

void CloudDbTestServer::setHoldRequests(bool hold)
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    m_holdRequests = hold;
}

void CloudDbTestServer::releaseHeldRequests()
{
    decltype(m_held) held;
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        held.swap(m_held);
    }
    for (auto& [request, completion]: held)
    {
        const Answer answer = answerFor(request);
        completion(vela_http::RequestResult(
            answer.statusCode, std::make_unique<vela_http::BufferSource>("application/json", answer.body)));
    }
}

int CloudDbTestServer::requestCount() const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    return (int) m_requests.size();
}

bool CloudDbTestServer::waitForRequestCount(int count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    vela::utils::KwMutexLocker lock(&m_mutex);
    while ((int) m_requests.size() < count)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        m_requestArrived.waitFor(&lock, deadline - now);
    }
    return true;
}

std::vector<CloudDbTestServer::ReceivedRequest> CloudDbTestServer::requests() const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    return m_requests;
}

QByteArray CloudDbTestServer::toJson(const std::vector<api::SystemData>& systems)
{
    QJsonArray list;
    for (const auto& system: systems)
    {
        list.append(QJsonObject{
            {"id", QString::fromStdString(system.id)},
            {"authKey", QString::fromStdString(system.authKey)},
            {"mediatorEnabled", system.mediatorEnabled},
        });
    }
    return QJsonDocument(QJsonObject{{"systems", list}}).toJson(QJsonDocument::Compact);
}

void CloudDbTestServer::onRequest(
    const vela_http::Request& request, vela_http::RequestProcessedHandler completion)
{
    RequestKey key;
    key.isSystemList = request.method == vela_http::Method::kGet
        && request.url.path().endsWith(QLatin1String("/api/systems"));
    key.authorization = vela_http::getHeaderValue(request.headers, "Authorization");
    {
        vela::utils::KwMutexLocker lock(&m_mutex);
        m_requests.push_back(ReceivedRequest{
            request.method,
            request.target,
            key.authorization,
            vela_http::getHeaderValue(request.headers, "Accept")});
        m_requestArrived.wakeAll();
        if (m_holdRequests)
        {
            m_held.emplace_back(std::move(key), std::move(completion));
            return;
        }
    }
    const Answer answer = answerFor(key);
    completion(vela_http::RequestResult(
        answer.statusCode, std::make_unique<vela_http::BufferSource>("application/json", answer.body)));
}

CloudDbTestServer::Answer CloudDbTestServer::answerFor(const RequestKey& request) const
{
    vela::utils::KwMutexLocker lock(&m_mutex);
    if (!request.isSystemList)
        return Answer{404, QByteArray()};
    if (!m_requiredAuthorization.isEmpty() && request.authorization != m_requiredAuthorization)
        return Answer{401, QByteArray()};
    return m_answer;
}

} // namespace vela::cdb::test
