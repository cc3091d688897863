#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/aio/basic_pollable.h"
#include "platform/utils/move_only_func.h"
#include "redis_reply.h"
#include "redis_url.h"

namespace vela::redis {

/**
 * One connection to a Redis server, driven by hiredis's asynchronous API on the connection's I/O
 * thread (hiredis's event hooks wait on the socket through the thread's io_context).
 *
 * Commands are pipelined in order. Every started operation completes exactly once, on the
 * connection's thread: a command with the server's reply (an error reply is a reply, Status::ok),
 * or with notConnected (not connected yet, or any more), tooManyPending (more than
 * Options::maxPendingCommands waiting), connectionLost (the connection failed before the reply
 * came) or interrupted (the connection was stopped or destroyed first). Handlers never run inside
 * hiredis: they run once hiredis has returned, so a handler may start commands, stop the
 * connection or destroy it.
 *
 * A connection connects once; after a loss, make a new one (the owner decides on back-off). The
 * password is sent with AUTH and never logged.
 */
class RedisConnection: public network::aio::BasicPollable
{
public:
    enum class Status
    {
        ok,
        notConnected,
        tooManyPending,
        connectionLost,
        interrupted,
    };

    struct Options
    {
        std::chrono::milliseconds connectTimeout{5000}; //< connect, AUTH and SELECT together
        std::size_t maxPendingCommands = 10000; //< commands sent and not answered, at most
    };

    using ConnectHandler = utils::MoveOnlyFunc<void(Status, QString /*error*/)>;
    using ReplyHandler = utils::MoveOnlyFunc<void(Status, RedisReply)>;
    /** Called for every message of a subscribed channel, until the connection ends. */
    using MessageHandler = utils::MoveOnlyFunc<void(QByteArray /*channel*/, QByteArray /*payload*/)>;
    /** Called once when an established connection is lost (not when it is stopped). */
    using DisconnectHandler = utils::MoveOnlyFunc<void(QString /*reason*/)>;

    RedisConnection(RedisUrl url, Options options);
    RedisConnection(RedisUrl url, Options options, network::aio::AbstractAioThread* aioThread);
    ~RedisConnection() override;

    /**
     * Connects, authenticates and selects the database; the handler gets ok or connectionLost
     * (with the reason), or interrupted. Call once, before anything else.
     */
    void connect(ConnectHandler handler);

    /** Sends one command (`args[0]` is its name); callable from any thread. */
    void execute(std::vector<QByteArray> args, ReplyHandler handler);

    /**
     * SUBSCRIBE to `channels`: the connection is then for messages only (Redis's rule). The handler
     * gets ok once the server has confirmed every channel, or the failure.
     */
    void subscribe(std::vector<QByteArray> channels, MessageHandler onMessage,
        utils::MoveOnlyFunc<void(Status)> handler);

    /** Moves the connection to another thread; only before connect(). */
    void bindToAioThread(network::aio::AbstractAioThread* aioThread) override;

    /** Set before connect(). */
    void setDisconnectHandler(DisconnectHandler handler);

    const RedisUrl& url() const { return m_url; }

protected:
    void stopWhileInAioThread() override;

private:
    struct Impl;

    RedisUrl m_url;
    Options m_options;
    std::shared_ptr<Impl> m_impl; //< state used on the connection's thread only
};

} // namespace vela::redis
