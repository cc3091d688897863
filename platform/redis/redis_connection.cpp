/*
 * Drives one asynchronous hiredis connection from an asio event loop: it connects, logs in,
 * pipelines commands and delivers channel messages. The public methods post to the I/O thread, or
 * run directly there in the case of execute(), and reach the shared Impl through a weak pointer.
 * hiredis asks for socket events through hooks, asio waits call back into hiredis, and the replies
 * become queued completions that drain() runs afterwards. Commands and subscriptions are refused
 * until connect() has reported success. After a stop the object cannot be used again, because the
 * stopped flag is never cleared.
 */
#include "redis_connection.h"

#include <deque>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

namespace vela::redis {

using Status = RedisConnection::Status;

/**
 * The connection's state, on its I/O thread only. Shared with the asio completions, which hold it
 * weakly: a completion that arrives after the connection is gone does nothing.
 *
 * hiredis calls back into this object (event hooks, replies, connect and disconnect) only from
 * inside the hiredis functions that this object calls. Those callbacks never run a user handler:
 * they queue it in `completions`, and the queue is run once hiredis has returned (drain()).
 */
struct RedisConnection::Impl: std::enable_shared_from_this<RedisConnection::Impl>
{
    /** A command sent to hiredis; hiredis hands it back with the reply (or none). */
    struct Pending
    {
        // A raw pointer is enough: stop() frees the context while the state is alive, and hiredis
        // then hands back what it still holds.
        Impl* impl;
        ReplyHandler handler;
    };

    Impl(network::aio::AbstractAioThread* aioThread, RedisUrl url, Options options):
        thread(aioThread), url(std::move(url)), options(options)
    {
    }

    network::aio::AbstractAioThread* thread; //< not owned
    RedisUrl url;
    Options options;

    redisAsyncContext* context = nullptr; //< owned (freed by hiredis itself after a failure)
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor; //< watches context's socket
    std::uint64_t generation = 0; //< bumped when the descriptor goes; older waits are ignored
    // The want flags record what hiredis last asked for; the armed flags record that an asio wait
    // is outstanding. They differ because withdrawing interest does not cancel the wait, which
    // then fires and is ignored.
    bool wantRead = false;
    bool wantWrite = false;
    bool readArmed = false;
    bool writeArmed = false;
    // Covers the login as well as the socket connect, since it is dropped only in finishLogin() or
    // stop().
    std::unique_ptr<boost::asio::steady_timer> connectTimer;

    bool connected = false; //< connected, authenticated and the database selected
    // Set once by stop(). From then on unfinished operations report interrupted instead of
    // connectionLost.
    bool stopped = false;
    ConnectHandler connectHandler; //< until connect() completes
    DisconnectHandler disconnectHandler;
    // Includes the login commands; a command that hiredis refuses is not counted.
    std::size_t pending = 0; //< commands sent to hiredis and not completed

    MessageHandler onMessage; //< messages of the subscribed channels
    ReplyHandler subscribeHandler; //< until every channel is confirmed
    std::size_t confirmationsLeft = 0;

    std::deque<utils::MoveOnlyFunc<void()>> completions; //< handlers to run, in order

    // ---------------------------------------------------------------------------------- running

    void queue(utils::MoveOnlyFunc<void()> completion) { completions.push_back(std::move(completion)); }

    /** Runs the queued handlers. A handler may stop or destroy the connection: `self` keeps the
     * state alive, and a stop runs what is left of the queue itself. */
    void drain()
    {
        const auto self = shared_from_this();
        while (!completions.empty())
        {
            // The handler leaves the queue before it runs, so a nested drain(), started by a
            // stop() inside the handler, continues with the next one and does not run this one
            // twice.
            auto completion = std::move(completions.front());
            completions.pop_front();
            completion();
        }
    }

    /** Runs the queue soon, on the thread (for completions decided outside hiredis). */
    void drainLater()
    {
        // Posting lets execute() return before its handler runs, even when the command is refused
        // at once.
        thread->post([weak = weak_from_this()]() { if (auto self = weak.lock()) self->drain(); });
    }

    // ------------------------------------------------------------------------------ event hooks

    void armRead()
    {
        // hiredis may ask for reading again while a wait is outstanding; one wait per direction is
        // enough. After detach() there is no descriptor to wait on.
        if (readArmed || !descriptor)
            return;
        readArmed = true;
        descriptor->async_wait(boost::asio::posix::descriptor_base::wait_read,
            [weak = weak_from_this(), expected = generation](const boost::system::error_code& error)
            {
                const auto self = weak.lock();
                // A wait started in generation 0 that completes after detach() has made it 1
                // returns here, before it can clear the flag of a newer wait.
                if (!self || self->generation != expected)
                    return;
                self->readArmed = false;
                if (error || !self->context || !self->wantRead)
                    return;
                redisAsyncHandleRead(self->context);
                // The call above may have freed the context through the cleanup hook, so it is
                // tested again. An asio wait fires once, so continued reading needs a new one; if
                // the hook has already armed it, this does nothing.
                if (self->context && self->wantRead)
                    self->armRead();
                // Comes last because a handler may stop the connection; no state is used after it.
                self->drain();
            });
    }

    void armWrite()
    {
        if (writeArmed || !descriptor)
            return;
        writeArmed = true;
        descriptor->async_wait(boost::asio::posix::descriptor_base::wait_write,
            [weak = weak_from_this(), expected = generation](const boost::system::error_code& error)
            {
                const auto self = weak.lock();
                if (!self || self->generation != expected)
                    return;
                self->writeArmed = false;
                if (error || !self->context || !self->wantWrite)
                    return;
                // The first writable event also finishes the socket connect, and hiredis then
                // calls onConnected() from in here. Later events flush the command buffer.
                redisAsyncHandleWrite(self->context);
                // Waiting on only while hiredis still has output matters: an idle socket is nearly
                // always writable, and an unconditional wait would spin.
                if (self->context && self->wantWrite)
                    self->armWrite();
                self->drain();
            });
    }

    /** hiredis has freed (or is freeing) the context: stop watching its socket, which it closes. */
    void detach()
    {
        // The outstanding waits complete later with an error; the new generation makes them return
        // without touching the flags reset below.
        ++generation;
        if (descriptor)
        {
            // Destroying the descriptor while it holds the socket would close it, and hiredis
            // would then close the same number a second time.
            descriptor->release();
            descriptor.reset();
        }
        context = nullptr;
        wantRead = wantWrite = readArmed = writeArmed = false;
    }

    static Impl* of(void* data) { return static_cast<Impl*>(data); }
    static void hookAddRead(void* data) { of(data)->wantRead = true; of(data)->armRead(); }
    static void hookDelRead(void* data) { of(data)->wantRead = false; }
    static void hookAddWrite(void* data) { of(data)->wantWrite = true; of(data)->armWrite(); }
    static void hookDelWrite(void* data) { of(data)->wantWrite = false; }
    static void hookCleanup(void* data) { of(data)->detach(); }

    // ------------------------------------------------------------------------------- connecting

    void connect(ConnectHandler handler)
    {
        connectHandler = std::move(handler);
        context = url.isUnixSocket()
            ? redisAsyncConnectUnix(url.unixSocketPath.toStdString().c_str())
            : redisAsyncConnect(url.host.toStdString().c_str(), url.port);
        if (!context)
            return failConnect("out of memory");
        // hiredis reports an immediate failure, such as a bad address, through err on a context
        // that still has to be freed, not through a null pointer.
        if (context->err)
        {
            const QString reason = QString::fromUtf8(context->errstr);
            redisAsyncFree(context); // not connected yet: no callback, no hook has been set
            context = nullptr;
            return failConnect(reason);
        }
        // The static callbacks find this object through data, and the event hooks through ev.data,
        // so both are set before any of them can run.
        context->data = this;
        descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(thread->ioContext());
        boost::system::error_code error;
        descriptor->assign(context->c.fd, error);
        context->ev.data = this;
        // The hooks and the descriptor must be in place before the connect callback is set:
        // setting it calls addWrite, which starts the wait that detects the end of the connect.
        context->ev.addRead = &hookAddRead;
        context->ev.delRead = &hookDelRead;
        context->ev.addWrite = &hookAddWrite;
        context->ev.delWrite = &hookDelWrite;
        context->ev.cleanup = &hookCleanup;
        redisAsyncSetDisconnectCallback(context, &onDisconnected);
        redisAsyncSetConnectCallback(context, &onConnected); // waits for the socket to be writable

        connectTimer = std::make_unique<boost::asio::steady_timer>(thread->ioContext());
        connectTimer->expires_after(options.connectTimeout);
        connectTimer->async_wait(
            [weak = weak_from_this()](const boost::system::error_code& error)
            {
                const auto self = weak.lock();
                // An error means the timer was cancelled. An empty connectHandler means that
                // connect() has already completed some other way.
                if (error || !self || !self->connectHandler)
                    return;
                // Failing first fixes the reason: closing may produce further failures, and they
                // find connectHandler already empty.
                self->failConnect(QString("no connection within %1 ms")
                    .arg(self->options.connectTimeout.count()));
                self->closeContext();
                self->drain();
            });
    }

    /** Completes connect() with a failure (once). */
    void failConnect(const QString& reason)
    {
        if (!connectHandler)
            return;
        // The status is decided now, when the failure happens, not when the handler runs. A
        // refused login is reported as connectionLost too; the reason text tells them apart.
        queue([handler = std::move(connectHandler), reason, interrupted = stopped]() mutable
            { handler(interrupted ? Status::interrupted : Status::connectionLost, reason); });
        connectHandler = nullptr;
        // When stopped, stop() drains the queue itself before it returns, so no posted run is
        // needed.
        if (!stopped)
            drainLater();
    }

    static void onConnected(const redisAsyncContext* context, int status)
    {
        Impl* impl = of(context->data);
        // After a failed connect hiredis frees the context by itself and the cleanup hook detaches
        // it, so nothing is closed here.
        if (status != REDIS_OK)
            return impl->failConnect(QString::fromUtf8(context->errstr));
        impl->login();
    }

    /** AUTH and SELECT, pipelined; the last answer completes connect(). */
    void login()
    {
        std::vector<std::vector<QByteArray>> commands;
        if (!url.password.isEmpty())
        {
            commands.push_back(url.user.isEmpty()
                ? std::vector<QByteArray>{"AUTH", url.password}
                : std::vector<QByteArray>{"AUTH", url.user, url.password});
        }
        if (url.database != 0)
            commands.push_back({"SELECT", QByteArray::number(url.database)});
        // PING guarantees at least one command, so there is always a last answer. With a password
        // and database 3 the list is AUTH, SELECT 3, PING and the last index is 2; with neither it
        // is PING alone.
        commands.push_back({"PING"});
        auto failure = std::make_shared<QString>();
        for (std::size_t i = 0; i < commands.size(); ++i)
        {
            const bool last = i + 1 == commands.size();
            const QByteArray name = commands[i][0];
            // Only the first failure is kept: after a refused AUTH the later commands usually fail
            // too, and their errors would hide the cause. The captured this stays valid because
            // drain() holds the state while the handler runs.
            send(std::move(commands[i]),
                [this, failure, last, name](Status status, RedisReply reply)
                {
                    if (failure->isEmpty() && status != Status::ok)
                        *failure = "the connection was lost while logging in";
                    else if (failure->isEmpty() && reply.isError())
                        *failure = QString("%1 refused: %2").arg(QString(name), QString::fromUtf8(reply.text));
                    if (last)
                        finishLogin(*failure);
                });
        }
    }

    void finishLogin(const QString& failure)
    {
        // A timeout, a disconnect or a stop may have completed connect() while the login answers
        // were still queued.
        if (!connectHandler)
            return;
        connectTimer.reset();
        if (!failure.isEmpty())
        {
            failConnect(failure);
            closeContext();
            return;
        }
        // Set before the handler runs, so that the handler can call execute() at once.
        connected = true;
        // Moved out first: if the handler stops the connection, failConnect() finds nothing left
        // to complete and connect() reports only once.
        auto handler = std::move(connectHandler);
        connectHandler = nullptr;
        handler(Status::ok, QString());
    }

    static void onDisconnected(const redisAsyncContext* context, int status)
    {
        Impl* impl = of(context->data);
        // True only after a finished login, so a link that drops during AUTH fails connect() and
        // does not reach the disconnect handler.
        const bool wasConnected = impl->connected;
        impl->connected = false;
        if (status == REDIS_OK || impl->stopped)
            return; // asked for by this side
        // Read from the argument, because the cleanup hook clears the member.
        const QString reason = context->errstr && *context->errstr
            ? QString::fromUtf8(context->errstr) : QString("the server closed the connection");
        if (!wasConnected)
            return impl->failConnect(reason);
        if (impl->subscribeHandler)
        {
            impl->queue([handler = std::move(impl->subscribeHandler)]() mutable
                { handler(Status::connectionLost, RedisReply()); });
            impl->subscribeHandler = nullptr;
        }
        if (impl->disconnectHandler)
        {
            // Moving the handler out makes the report happen at most once; a later one needs
            // setDisconnectHandler() again.
            impl->queue([handler = std::move(impl->disconnectHandler), reason]() mutable { handler(reason); });
            impl->disconnectHandler = nullptr;
        }
    }

    /** Frees the context; hiredis completes what is pending (without replies) and calls cleanup. */
    void closeContext()
    {
        if (context)
            redisAsyncFree(context);
        context = nullptr;
    }

    // --------------------------------------------------------------------------------- commands

    static void onReply(redisAsyncContext* /*context*/, void* reply, void* data)
    {
        auto* pending = static_cast<Pending*>(data);
        Impl* impl = pending->impl;
        // hiredis passes a null reply when the context goes away before the answer. An error
        // answer from the server still counts as ok here, and the caller has to check isError().
        const Status status = reply ? Status::ok : impl->stopped ? Status::interrupted : Status::connectionLost;
        // hiredis frees the reply when this callback returns, while the handler runs later, so it
        // needs a copy.
        RedisReply copied = reply ? RedisReply::fromHiredis(*static_cast<redisReply*>(reply)) : RedisReply();
        impl->queue([handler = std::move(pending->handler), status, copied = std::move(copied)]() mutable
            { handler(status, std::move(copied)); });
        --impl->pending;
        delete pending;
    }

    /** Hands a command to hiredis (no checks of the connection state: login() uses it too). */
    void send(std::vector<QByteArray> args, ReplyHandler handler)
    {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        argv.reserve(args.size());
        lengths.reserve(args.size());
        for (const QByteArray& arg: args)
        {
            // Only pointers are collected, so args must stay alive until hiredis has formatted the
            // command into its own buffer. The explicit lengths let arguments contain zero bytes.
            argv.push_back(arg.constData());
            lengths.push_back(static_cast<std::size_t>(arg.size()));
        }
        // Owned by hiredis once accepted, and deleted in onReply(); if the command is refused, it
        // is deleted below.
        auto* pending = new Pending{this, std::move(handler)};
        if (!context || redisAsyncCommandArgv(context, &onReply, pending,
                static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK)
        {
            completeLater(std::move(pending->handler), Status::notConnected);
            delete pending;
            return;
        }
        ++this->pending;
    }

    void completeLater(ReplyHandler handler, Status status)
    {
        queue([handler = std::move(handler), status]() mutable { handler(status, RedisReply()); });
        drainLater();
    }

    void execute(std::vector<QByteArray> args, ReplyHandler handler)
    {
        if (stopped || !connected || !context)
            return completeLater(std::move(handler), stopped ? Status::interrupted : Status::notConnected);
        // With a limit of 2, the third command is refused while two are unanswered. The count
        // drops when a reply arrives, before its handler runs.
        if (pending >= options.maxPendingCommands)
            return completeLater(std::move(handler), Status::tooManyPending);
        send(std::move(args), std::move(handler));
    }

    static void onSubscriptionReply(redisAsyncContext* context, void* reply, void* /*data*/)
    {
        if (!reply)
            return; // the connection ends; its end is reported once, elsewhere
        Impl* impl = of(context->data);
        const RedisReply copied = RedisReply::fromHiredis(*static_cast<redisReply*>(reply));
        // Not a confirmation or a message, for example an error answer: it completes subscribe()
        // with the reply itself, and the public subscribe() turns an error into a failure status.
        if (copied.type != RedisReply::Type::array || copied.elements.size() < 3)
        {
            if (impl->subscribeHandler)
            {
                impl->queue([handler = std::move(impl->subscribeHandler), copied]() mutable
                    { handler(Status::ok, copied); });
                impl->subscribeHandler = nullptr;
            }
            return;
        }
        const QByteArray& kind = copied.elements[0].text;
        if (kind == "message")
        {
            // The queue is part of the state, so a strong pointer in it would form a cycle. The
            // stopped flag and the handler are checked at delivery, which drops messages still
            // queued when a stop comes.
            impl->queue(
                [weak = impl->weak_from_this(), channel = copied.elements[1].text,
                    payload = copied.elements[2].text]()
                {
                    const auto self = weak.lock();
                    if (self && !self->stopped && self->onMessage)
                        self->onMessage(channel, payload);
                });
        }
        else if (kind == "subscribe" && impl->confirmationsLeft > 0 && --impl->confirmationsLeft == 0
            && impl->subscribeHandler)
        {
            impl->queue([handler = std::move(impl->subscribeHandler), copied]() mutable
                { handler(Status::ok, copied); });
            impl->subscribeHandler = nullptr;
        }
    }

    void subscribe(std::vector<QByteArray> channels, MessageHandler messageHandler, ReplyHandler handler)
    {
        // An empty channel list, and a second call while the first is unconfirmed, are refused
        // with notConnected as well.
        if (stopped || !connected || !context || channels.empty() || subscribeHandler)
        {
            return completeLater(std::move(handler),
                stopped ? Status::interrupted : Status::notConnected);
        }
        // One handler serves the whole connection: a later subscribe() replaces it for the
        // channels subscribed earlier too.
        onMessage = std::move(messageHandler);
        subscribeHandler = std::move(handler);
        // Counted before the command name is inserted: for two channels it is 2 while argv gets 3
        // entries, and the second confirmation brings it to 0 and completes the call.
        confirmationsLeft = channels.size();
        channels.insert(channels.begin(), "SUBSCRIBE");
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const QByteArray& arg: channels)
        {
            argv.push_back(arg.constData());
            lengths.push_back(static_cast<std::size_t>(arg.size()));
        }
        if (redisAsyncCommandArgv(context, &onSubscriptionReply, nullptr,
                static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK)
        {
            auto failed = std::move(subscribeHandler);
            subscribeHandler = nullptr;
            completeLater(std::move(failed), Status::notConnected);
        }
    }

    // --------------------------------------------------------------------------------- stopping

    /** Ends everything: every pending operation completes (interrupted) before this returns. */
    void stop()
    {
        if (stopped)
            return;
        // Set before the context is freed, since onReply() and failConnect() read it to choose
        // interrupted.
        stopped = true;
        connectTimer.reset();
        closeContext(); // pending commands complete with interrupted (see onReply)
        failConnect(QString("stopped"));
        if (subscribeHandler)
        {
            queue([handler = std::move(subscribeHandler)]() mutable { handler(Status::interrupted, RedisReply()); });
            subscribeHandler = nullptr;
        }
        onMessage = nullptr;
        // A stop is not reported as a disconnect.
        disconnectHandler = nullptr;
        drain();
    }
};

// ------------------------------------------------------------------------------------------------

RedisConnection::RedisConnection(RedisUrl url, Options options):
    m_url(std::move(url)),
    m_options(options),
    m_impl(std::make_shared<Impl>(getAioThread(), m_url, m_options))
{
}

RedisConnection::RedisConnection(
    RedisUrl url, Options options, network::aio::AbstractAioThread* aioThread)
:
    network::aio::BasicPollable(aioThread),
    m_url(std::move(url)),
    m_options(options),
    m_impl(std::make_shared<Impl>(getAioThread(), m_url, m_options))
{
}

RedisConnection::~RedisConnection()
{
    // Has to happen here: from a base class destructor a virtual call would no longer reach
    // stopWhileInAioThread() of this class.
    pleaseStopSync();
}

void RedisConnection::connect(ConnectHandler handler)
{
    getAioThread()->post(
        [weak = std::weak_ptr<Impl>(m_impl), handler = std::move(handler)]() mutable
        {
            if (const auto impl = weak.lock(); impl && !impl->stopped)
            {
                impl->connect(std::move(handler));
                // Runs the handler of a connect that failed immediately; otherwise the queue is
                // empty and the result comes later.
                impl->drain();
                return;
            }
            handler(Status::interrupted, QString("stopped"));
        });
}

void RedisConnection::execute(std::vector<QByteArray> args, ReplyHandler handler)
{
    auto run = [weak = std::weak_ptr<Impl>(m_impl), args = std::move(args), handler = std::move(handler)]() mutable
    {
        if (const auto impl = weak.lock())
            return impl->execute(std::move(args), std::move(handler)); // completes later, never inline
        handler(Status::interrupted, RedisReply());
    };
    // On its own thread the command goes to hiredis without another trip through the event loop.
    if (isInSelfAioThread())
        return run();
    getAioThread()->post(std::move(run));
}

void RedisConnection::subscribe(std::vector<QByteArray> channels, MessageHandler onMessage,
    utils::MoveOnlyFunc<void(Status)> handler)
{
    getAioThread()->post(
        [weak = std::weak_ptr<Impl>(m_impl), channels = std::move(channels),
            onMessage = std::move(onMessage), handler = std::move(handler)]() mutable
        {
            const auto impl = weak.lock();
            if (!impl)
                return handler(Status::interrupted);
            impl->subscribe(std::move(channels), std::move(onMessage),
                [handler = std::move(handler)](Status status, RedisReply reply) mutable
                {
                    // The caller gets only a status, so an error answer from the server, which
                    // arrives with ok, is turned into notConnected.
                    handler(status == Status::ok && reply.isError() ? Status::notConnected : status);
                });
            impl->drain();
        });
}

void RedisConnection::bindToAioThread(network::aio::AbstractAioThread* aioThread)
{
    network::aio::BasicPollable::bindToAioThread(aioThread);
    // An existing descriptor and timer stay on the old thread's I/O context, so binding belongs
    // before connect().
    m_impl->thread = aioThread;
}

void RedisConnection::setDisconnectHandler(DisconnectHandler handler)
{
    // Written directly on the calling thread, without a post, so set it before connect() or from
    // the I/O thread.
    m_impl->disconnectHandler = std::move(handler);
}

void RedisConnection::stopWhileInAioThread()
{
    // Unfinished operations complete here, before the base class stops.
    m_impl->stop();
    network::aio::BasicPollable::stopWhileInAioThread();
}

} // namespace vela::redis
