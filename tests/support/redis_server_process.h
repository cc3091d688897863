#pragma once

#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

namespace vela::test {

/**
 * A redis-server of the test's own, listening only on a unix socket in a temporary folder (no TCP
 * port, nothing saved to disk), so that a test can stop, kill and restart it freely. start() waits
 * for the server's "ready to accept connections" line.
 */
class RedisServerProcess
{
public:
    /** `password` empty: no AUTH required. */
    explicit RedisServerProcess(QByteArray password = QByteArray());
    ~RedisServerProcess();

    /** Whether a redis-server executable is on PATH. */
    static bool available();

    /** Starts (or starts again, on the same socket path); false with the output logged on failure. */
    bool start();
    /** SIGKILL, and waits for the process to end. */
    void kill();

    QString socketPath() const;
    /** unix://[:password@]/path */
    QString url() const;

private:
    QByteArray m_password;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};

} // namespace vela::test
