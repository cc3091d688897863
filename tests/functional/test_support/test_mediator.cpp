/*
 * A small STUN mediator for tests that serves TCP and UDP on one port through a shared dispatcher.
 * Servers send signed bind, listen and ack requests; the connection that listened last receives
 * the connection-requested indications. A client's connect is parked under its session id and
 * answered when the server's ack for that session arrives, with the address the ack came from.
 * Request handlers and test calls share the recorded state under one mutex, and a condition
 * variable announces changes to the waiting methods.
 */
#include "tests/functional/test_support/test_mediator.h"

#include <chrono>

#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/connection_result_request.h"
#include "platform/hpm/api/listen_request.h"
#include "platform/hpm/api/listen_response.h"
#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"

namespace vela::hpm::test {

namespace {

using vela::stun::Header;
using vela::stun::Message;
using vela::stun::MessageClass;

// The method and transaction id are copied from the request, because a STUN client matches an
// answer to its request by the transaction id.
Message success(const Header& request)
{
    Message message(Header(MessageClass::successResponse, request.method, request.transactionId));
    message.newAttribute<vela::stun::extension::attrs::ResultCode>(api::ResultCode::ok);
    return message;
}

// Carries the code twice: as the mediator's own result code and as the ERROR-CODE attribute that
// STUN expects in an error response.
Message failure(const Header& request, api::ResultCode code)
{
    Message message(Header(MessageClass::errorResponse, request.method, request.transactionId));
    message.newAttribute<vela::stun::extension::attrs::ResultCode>(code);
    message.newAttribute<vela::stun::attrs::ErrorCode>(
        api::resultCodeToStunErrorCode(code), api::toString(code).toLatin1());
    return message;
}

} // namespace

TestMediator::TestMediator(QByteArray systemId, QByteArray authKey):
    m_systemId(std::move(systemId)),
    m_authKey(std::move(authKey))
{
    using namespace std::placeholders;
    // The processors are registered before either server listens, so no request can reach a
    // dispatcher that does not know its method yet.
    m_dispatcher.registerRequestProcessor(api::toInt(api::MethodType::bind),
        std::bind(&TestMediator::onBind, this, _1, _2));
    m_dispatcher.registerRequestProcessor(api::toInt(api::MethodType::listen),
        std::bind(&TestMediator::onListen, this, _1, _2));
    m_dispatcher.registerRequestProcessor(api::toInt(api::MethodType::connectionAck),
        std::bind(&TestMediator::onAck, this, _1, _2));
    m_dispatcher.registerRequestProcessor(api::toInt(api::MethodType::connect),
        std::bind(&TestMediator::onConnect, this, _1, _2));
    m_dispatcher.registerRequestProcessor(api::toInt(api::MethodType::connectionResult),
        std::bind(&TestMediator::onConnectionResult, this, _1, _2));

    // TCP on a free port, then UDP on the same one (retried on the rare clash).
    for (int attempt = 0; attempt < 20 && !m_udpServer; ++attempt)
    {
        // Each attempt replaces the TCP server of the one before, which gives up its port and lets
        // another be chosen.
        m_tcpServer = std::make_unique<vela::stun::SocketServer>(
            &m_dispatcher, false, network::NatTraversalSupport::disabled);
        if (!m_tcpServer->bind(SocketAddress::anyPrivateAddress) || !m_tcpServer->listen(128))
            continue;
        // Kept in a local until it is bound and listening, so a non-null m_udpServer means that
        // both servers work and ends the loop.
        auto udpServer = std::make_unique<vela::stun::UdpServer>(&m_dispatcher);
        if (udpServer->bind(m_tcpServer->getLocalAddress()) && udpServer->listen())
            m_udpServer = std::move(udpServer);
    }
}

// The servers go first, so that no handler adds to the state while it is torn down. The parked
// connects are dropped last, which releases the client connections they hold.
TestMediator::~TestMediator()
{
    if (m_udpServer)
        m_udpServer->pleaseStopSync();
    m_tcpServer.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingConnects.clear();
}

// Returns false if no server has listened yet or the listening connection no longer exists. True
// means that the indication was handed to the connection, not that the server has received it.
bool TestMediator::sendConnectionRequested(const api::ConnectionRequestedEvent& event)
{
    std::shared_ptr<vela::stun::AbstractServerConnection> connection;
    {
        // The lock covers only the copy of the pointer. Callers must not hold the mutex, since
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = m_listeningConnection.lock();
    }
    if (!connection)
        return false;
    Message indication(Header(MessageClass::indication, api::ConnectionRequestedEvent::kMethod));
    event.serialize(&indication);
    connection->sendMessage(std::move(indication));
    return true;
}

// Counts are totals since construction, so waitForBinds(1) returns at once if a bind was accepted
// earlier. This holds for the other two waits as well.
bool TestMediator::waitForBinds(std::size_t count)
{
    return waitFor([this, count]() { return m_bindCount >= count; });
}

bool TestMediator::waitForListens(std::size_t count)
{
    return waitFor([this, count]() { return m_listenCount >= count; });
}

bool TestMediator::waitForAcks(std::size_t count)
{
    return waitFor([this, count]() { return m_acks.size() >= count; });
}

std::vector<SocketAddress> TestMediator::lastBoundEndpoints()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastBoundEndpoints;
}

std::vector<TestMediator::Ack> TestMediator::acks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acks;
}

// Sends the error answer itself, so a caller that gets false just returns. Missing ids give
// badRequest; an unknown system or a signature made with another key gives notAuthorized.
bool TestMediator::authenticate(
    const std::shared_ptr<vela::stun::AbstractServerConnection>& connection, const Message& request)
{
    const auto* systemId = request.getAttribute<vela::stun::extension::attrs::SystemId>();
    const auto* serverId = request.getAttribute<vela::stun::extension::attrs::ServerId>();
    if (!systemId || !serverId)
    {
        connection->sendMessage(failure(request.header, api::ResultCode::badRequest));
        return false;
    }
    if (systemId->getString() != m_systemId || !request.verifyIntegrity(m_systemId, m_authKey))
    {
        connection->sendMessage(failure(request.header, api::ResultCode::notAuthorized));
        return false;
    }
    return true;
}

void TestMediator::onBind(std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
{
    if (!authenticate(connection, request))
        return;
    const auto* endpoints = request.getAttribute<vela::stun::extension::attrs::PublicEndpointList>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is replaced and not extended, and a bind without the attribute empties it.
        m_lastBoundEndpoints = endpoints ? endpoints->get() : std::vector<SocketAddress>();
        ++m_bindCount;
        m_condition.notify_all();
    }
    // Answered after the state is stored, so a test whose bind() has returned finds the endpoints
    // already recorded.
    connection->sendMessage(success(request.header));
}

void TestMediator::onListen(std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
{
    if (!authenticate(connection, request))
        return;
    api::ListenRequest listenRequest;
    if (!listenRequest.parse(request))
    {
        connection->sendMessage(failure(request.header, api::ResultCode::badRequest));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A later listen takes over from an earlier one. Only a weak reference is kept, so the
        // mediator does not keep a closed connection alive.
        m_listeningConnection = connection;
        ++m_listenCount;
        m_condition.notify_all();
    }
    Message response = success(request.header);
    api::ListenResponse listenResponse;
    // The emulator test compares its listen response with exactly these values.
    listenResponse.keepAliveOptions = KeepAliveOptions(std::chrono::seconds(10), std::chrono::seconds(10), 3);
    listenResponse.serialize(&response);
    connection->sendMessage(std::move(response));
}

void TestMediator::onAck(std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
{
    if (!authenticate(connection, request))
        return;
    api::ConnectionAckRequest ack;
    if (!ack.parse(request))
    {
        connection->sendMessage(failure(request.header, api::ResultCode::badRequest));
        return;
    }
    // Filled under the lock and used after it is released, so that no message is sent while the
    // mutex is held. It stays empty when the event came from a direct sendConnectionRequested()
    // call and no client is waiting.
    PendingConnect pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_acks.push_back({ack, connection->getSourceAddress()});
        auto it = m_pendingConnects.find(ack.connectSessionId);
        if (it != m_pendingConnects.end())
        {
            pending = std::move(it->second);
            m_pendingConnects.erase(it);
        }
        m_condition.notify_all();
    }
    if (pending.connection)
    {
        Message response = success(pending.header);
        api::ConnectResponse connectResponse;
        // The client is sent to the address the ack came from, which for an ack over UDP is the
        // server's hole-punching socket as seen from here.
        connectResponse.udpEndpointList.push_back(connection->getSourceAddress());
        connectResponse.destinationHostFullName = "server." + m_systemId;
        connectResponse.serialize(&response);
        pending.connection->sendMessage(std::move(response));
    }
    connection->sendMessage(success(request.header));
}

// Does not answer a valid connect at once: it parks the connect, tells the listening server, and
// leaves the answer to onAck().
void TestMediator::onConnect(std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
{
    api::ConnectRequest connect;
    if (!connect.parse(request))
    {
        connection->sendMessage(failure(request.header, api::ResultCode::badRequest));
        return;
    }
    api::ConnectionRequestedEvent event;
    event.connectSessionId = connect.connectSessionId;
    event.originatingPeerId = connect.originatingPeerId;
    event.udpEndpointList = connect.udpEndpointList;
    // The address the request came from goes first, ahead of those the client listed, unless the
    // client asked for it to be left out.
    if (!connect.ignoreSourceAddress)
        event.udpEndpointList.insert(event.udpEndpointList.begin(), connection->getSourceAddress());
    event.connectionMethods = api::ConnectionMethod::udpHolePunching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pendingConnects.count(connect.connectSessionId) > 0)
            return; // a retransmission: the answer comes with the ack
        // Parked before the indication is sent, because the ack can arrive before
        // sendConnectionRequested() returns. An ack that found no entry would leave the client
        // without an answer.
        m_pendingConnects[connect.connectSessionId] = {connection, request.header};
    }
    if (!sendConnectionRequested(event))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without the removal, a later connect with the same session id would be taken for a
        // retransmission and get no answer.
        m_pendingConnects.erase(connect.connectSessionId);
        connection->sendMessage(failure(request.header, api::ResultCode::notFound));
    }
}

// Only the form of the report is checked: a connection reported as failed is answered with ok as
// well.
void TestMediator::onConnectionResult(
    std::shared_ptr<vela::stun::AbstractServerConnection> connection, Message request)
{
    api::ConnectionResultRequest result;
    if (!result.parse(request))
    {
        connection->sendMessage(failure(request.header, api::ResultCode::badRequest));
        return;
    }
    connection->sendMessage(success(request.header));
}

// The condition runs with the mutex held, so it may read the guarded members directly but must not
// call methods that lock, such as acks(). The result is false if it still does not hold after 20
// seconds.
bool TestMediator::waitFor(std::function<bool()> condition)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, std::chrono::seconds(20), condition);
}

} // namespace vela::hpm::test
