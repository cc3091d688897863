// The mediator_request tool against a STUN listener whose systems come from a systems file.
// A program of its own: it starts processes, which the thread checker's runs do not cope with.

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include "tests/src/cloud/server_authentication_fixture.h"

namespace vela::hpm::test {

// The tool runs twice: once with several methods signed by the key looked up in the systems file,
// and once with a wrong key on the command line. The exit code is checked beside the printed
// lines: 0 when all requests succeed, 1 when the request is refused.
TEST_F(ServerAuthentication, mediator_request_tool_signs_with_a_key_of_a_systems_file)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString systemsFile = dir.filePath("systems.json");
    {
        // The inner scope closes the file, which flushes QFile's buffer, before the provider opens
        // it.
        QFile file(systemsFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(CloudDbTestServer::toJson(kSystems));
    }
    m_provider = std::make_unique<CloudDataProvider>(
        QUrl::fromLocalFile(systemsFile), "connection_mediator", "", 1h, 1h);
    // The count is the size of kSystems. Without this wait the first request could reach the
    // mediator before it knows "sys".
    ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));
    startMediator(m_provider.get());

    const auto run =
        [&](const QStringList& arguments, QString* output)
        {
            QProcess process;
            process.start(QStringLiteral(VELA_MEDIATOR_REQUEST_EXECUTABLE),
                QStringList{"--mediator", m_stunServer->getLocalAddress().toString()} + arguments);
            // EXPECT and not ASSERT, because the lambda returns a value and ASSERT needs a void
            // function. After a timeout the run goes on with whatever output there is.
            EXPECT_TRUE(process.waitForFinished(30'000));
            *output = QString::fromLocal8Bit(process.readAllStandardOutput());
            return process.exitCode();
        };

    QString output;
    EXPECT_EQ(0, run({"--systems-file", systemsFile, "--system-id", "sys", "--endpoint", "192.0.2.1:7001",
        "bind", "listen", "getConnectionState"}, &output)) << output.toStdString();
    EXPECT_TRUE(output.contains("bind: success response, result code 0 (ok)")) << output.toStdString();
    EXPECT_TRUE(output.contains("listen: success response, result code 0 (ok)")) << output.toStdString();
    EXPECT_TRUE(output.contains("getConnectionState: success response, result code 0 (ok)")) << output.toStdString();
    // The tool read this key from the file to sign with it, and must not echo it.
    EXPECT_FALSE(output.contains("sys-key-0d41"));

    EXPECT_EQ(1, run({"--key", "not-the-key", "--system-id", "sys", "listen"}, &output));
    EXPECT_TRUE(output.contains(
        "listen: error response, result code 3 (notAuthorized), error 401 \"Wrong message integrity\""))
        << output.toStdString();
}

} // namespace vela::hpm::test
