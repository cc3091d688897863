#include "udp_server.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <linux/filter.h>
#include <sys/socket.h>

#include "platform/aio/aio_thread_pool.h"
#include "platform/utils/log/log.h"
#include "udp_server_worker.h"

namespace vela::stun {

namespace {

/**
 * Gives the kernel's choice among the sockets bound to the server's address to a program that
 * picks one of the first `receivers` of them (the receiving sockets, bound first) by the
 * sender's port: one sender stays on one socket, and the sockets that answers leave from,
 * bound after them, get nothing. The port is read behind the IP header, IPv4 (of any header
 * length; also on a dual-stack socket) or IPv6.
 */
bool steerToReceivers(int fd, unsigned int receivers)
{
    sock_filter program[] = {
        /* 0 */ {BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_NET_OFF)},
        /* 1 */ {BPF_ALU | BPF_RSH | BPF_K, 0, 0, 4}, //< the IP version
        /* 2 */ {BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 6}, //< IPv6: to 9
        /* 3 */ {BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_NET_OFF)},
        /* 4 */ {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x0f},
        /* 5 */ {BPF_ALU | BPF_LSH | BPF_K, 0, 0, 2}, //< the IPv4 header's length
        /* 6 */ {BPF_MISC | BPF_TAX, 0, 0, 0},
        /* 7 */ {BPF_LD | BPF_H | BPF_IND, 0, 0, static_cast<std::uint32_t>(SKF_NET_OFF)},
        /* 8 */ {BPF_JMP | BPF_JA, 0, 0, 1},
        /* 9 */ {BPF_LD | BPF_H | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_NET_OFF + 40)},
        /* 10 */ {BPF_ALU | BPF_MOD | BPF_K, 0, 0, receivers},
        /* 11 */ {BPF_RET | BPF_A, 0, 0, 0},
    };
    const sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof(fprog)) == 0;
}

} // namespace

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
    bindSenders();
    auto siblings = std::make_shared<UdpServerWorker::Siblings>();
    for (const auto& worker: m_workers)
        siblings->push_back(worker->asSibling());
    for (const auto& worker: m_workers)
        worker->setSiblings(siblings);
    return true;
}

void UdpServer::bindSenders()
{
    const auto receivers = static_cast<unsigned int>(m_workers.size());
    if (!steerToReceivers(m_workers.front()->receivingHandle(), receivers))
    {
        VELA_WARNING(this, "UDP answers on %1 leave from the receiving sockets: %2",
            address().toString(), SystemError::getLastOSErrorText());
        return;
    }
    for (const auto& worker: m_workers)
    {
        if (!worker->bindSender())
        {
            // That worker answers from its receiving socket; the others still have their own.
            VELA_WARNING(this, "UDP answers on %1 leave from a receiving socket: %2",
                address().toString(), SystemError::getLastOSErrorText());
        }
    }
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
