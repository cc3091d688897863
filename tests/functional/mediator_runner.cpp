#include "mediator_runner.h"

#include <chrono>

#include <QtCore/QThread>

#include "src/process/mediator_service.h"

namespace vela::hpm::test {

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

} // namespace

MediatorRunner::MediatorRunner(std::vector<std::string> extraArgs)
{
    // Qt takes the first thread that uses it for its main thread. Let that be the test's thread,
    // not one of the mediator's, whose thread data would otherwise never be released.
    QThread::currentThread();

    m_args = {
        "/path/to/bin", "-e",
        "-stun/addrToListenList", "127.0.0.1:0",
        "-http/addrToListenList", "127.0.0.1:0",
        "-general/dataDir", m_dataDir.path().toStdString(),
        "-cloud_db/runWithCloud", "false",
        "-log/logLevel", "DEBUG2",
    };
    m_args.insert(m_args.end(), extraArgs.begin(), extraArgs.end());
    for (auto& arg: m_args)
        m_argv.push_back(arg.data());
    m_argv.push_back(nullptr);
}

MediatorRunner::~MediatorRunner()
{
    if (m_exec.valid())
        stop();
}

bool MediatorRunner::start()
{
    m_process = std::make_unique<MediatorProcessPublic>(
        static_cast<int>(m_args.size()), m_argv.data());

    std::promise<bool> started;
    auto startedFuture = started.get_future();
    MediatorProcess* impl = m_process->impl();
    m_process->setOnStartedEventHandler(
        [this, impl, &started](bool result)
        {
            // The accessors are valid from the started event until serviceMain() returns.
            if (result && !impl->stunEndpoints().empty() && !impl->httpEndpoints().empty())
            {
                m_stunEndpoint = SocketAddress(
                    HostAddress("127.0.0.1"), impl->stunEndpoints().front().port());
                m_httpEndpoint = SocketAddress(
                    HostAddress("127.0.0.1"), impl->httpEndpoints().front().port());
            }
            started.set_value(result);
        });

    m_exec = std::async(std::launch::async, [this]() { return m_process->exec(); });
    if (startedFuture.wait_for(kDeadline) != std::future_status::ready)
        return false;
    return startedFuture.get() && m_stunEndpoint.port() != 0 && m_httpEndpoint.port() != 0;
}

int MediatorRunner::stop()
{
    if (!m_exec.valid())
        return -1;
    m_process->pleaseStop();
    const int result = m_exec.get();
    return result;
}

QString MediatorRunner::statisticsDatabasePath() const
{
    return m_dataDir.path() + QStringLiteral("/mediator_statistics.sqlite");
}

} // namespace vela::hpm::test
