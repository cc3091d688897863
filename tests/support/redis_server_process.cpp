/*
 * Runs a redis-server child process and controls its life through QProcess. Starting first ends
 * any earlier child, then launches a new one and reads its output until it reports readiness. The
 * temporary folder belongs to the object rather than to one run, so the socket path and URL stay
 * the same across restarts.
 */
#include "redis_server_process.h"

#include <chrono>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QStandardPaths>

#include "platform/utils/log/log.h"

namespace vela::test {

namespace {

// Applied separately to launching the process, to waiting for readiness and to waiting for its end
// after a kill, so start() can take longer than this in total.
constexpr std::chrono::seconds kStartDeadline{20};

} // namespace

RedisServerProcess::RedisServerProcess(QByteArray password):
    m_password(std::move(password))
{
}

RedisServerProcess::~RedisServerProcess()
{
    kill();
}

bool RedisServerProcess::available()
{
    return !QStandardPaths::findExecutable("redis-server").isEmpty();
}

bool RedisServerProcess::start()
{
    kill();
    // Staying in the foreground keeps the server a direct child, so that its output can be read
    // and kill() reaches the server itself.
    QStringList arguments{
        "--port", "0",
        "--unixsocket", socketPath(),
        "--unixsocketperm", "700",
        "--save", "",
        "--appendonly", "no",
        "--daemonize", "no",
        "--dir", m_dir.path(),
        "--loglevel", "notice",
    };
    if (!m_password.isEmpty())
        arguments << "--requirepass" << QString::fromUtf8(m_password);
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start("redis-server", arguments);
    if (!m_process->waitForStarted(static_cast<int>(
            std::chrono::milliseconds(kStartDeadline).count())))
    {
        VELA_ERROR(this, "redis-server did not start: %1", m_process->errorString());
        return false;
    }
    QByteArray output;
    QDeadlineTimer deadline(std::chrono::milliseconds(kStartDeadline).count());
    // Output is accumulated because the line may arrive in pieces, and lowered so that its
    // capitalisation does not matter. A server that exits early fails the start without using up
    // the deadline.
    while (!output.toLower().contains("ready to accept connections"))
    {
        if (deadline.hasExpired() || m_process->state() != QProcess::Running)
        {
            VELA_ERROR(this, "redis-server is not ready: %1", QString::fromUtf8(output));
            return false;
        }
        m_process->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
        output += m_process->readAll();
    }
    return true;
}

void RedisServerProcess::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning)
    {
        m_process->kill();
        // Waiting here means the old server is gone before start() launches the next one on the
        // same socket path.
        m_process->waitForFinished(static_cast<int>(
            std::chrono::milliseconds(kStartDeadline).count()));
    }
    m_process.reset();
}

QString RedisServerProcess::socketPath() const
{
    return m_dir.filePath("redis.sock");
}

QString RedisServerProcess::url() const
{
    const QString login = m_password.isEmpty() ? QString() : ":" + QString::fromUtf8(m_password) + "@";
    return "unix://" + login + socketPath();
}

} // namespace vela::test
