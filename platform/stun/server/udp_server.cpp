#include "udp_server.h"

#include <algorithm>

#include "platform/aio/aio_thread_pool.h"
#include "udp_server_worker.h"

namespace vela::stun {

UdpServer::UdpServer(MessageDispatcher* dispatcher):
    m_dispatcher(dispatcher)
{
}

UdpServer::~UdpServer()
{
    pleaseStopSync();
}

bool UdpServer::bind(const SocketAddress& address)
{
    auto& pool = network::aio::AioThreadPool::instance();
    SocketAddress bindAddress = address;
    for (std::size_t i = 0; i < pool.size(); ++i)
    {
        auto worker = network::aio::makeShared<UdpServerWorker>(m_dispatcher, pool.thread(i));
        if (!worker->bind(bindAddress))
        {
            const SystemError::ErrorCode errorCode = SystemError::getLastOSErrorCode();
            worker.reset();
            pleaseStopSync();
            SystemError::setLastErrorCode(errorCode);
            return false;
        }
        if (i == 0)
            bindAddress = worker->address();
        m_workers.push_back(std::move(worker));
    }
    auto siblings = std::make_shared<UdpServerWorker::Siblings>();
    for (const auto& worker: m_workers)
        siblings->push_back(worker->asSibling());
    for (const auto& worker: m_workers)
        worker->setSiblings(siblings);
    return true;
}

SocketAddress UdpServer::address() const
{
    return m_workers.empty() ? SocketAddress() : m_workers.front()->address();
}

bool UdpServer::sendTo(const SocketAddress& destination, Message message)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (m_workers.empty() || !destination.toSockaddr(&storage, &length))
        return false;
    m_workers.front()->sendTo(storage, length, std::move(message), nullptr);
    return true;
}

int UdpServer::setReceiveBufferSize(int bytes)
{
    int smallest = bytes;
    for (auto& worker: m_workers)
    {
        const int granted = worker->setReceiveBufferSize(bytes);
        if (granted < 0)
            return -1;
        smallest = std::min(smallest, granted);
    }
    return smallest;
}

bool UdpServer::listen(int /*backlog*/)
{
    for (auto& worker: m_workers)
        worker->startReceiving();
    return !m_workers.empty();
}

void UdpServer::stopReceivingMessagesSync()
{
    for (auto& worker: m_workers)
        worker->stopReceivingSync();
}

void UdpServer::pleaseStopSync()
{
    for (auto& worker: m_workers)
        worker->pleaseStopSync();
    m_workers.clear();
}

} // namespace vela::stun
