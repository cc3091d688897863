// The system list over HTTPS: a TLS server on loopback whose certificate comes from a test
// certificate authority, trusted through SSL_CERT_FILE (read by the system store's default paths).

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "platform/cdb/connection_factory.h"
#include "tests/platform/cdb/cloud_db_test_server.h"
#include "tests/support/log_capture.h"

namespace vela::cdb::api::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

const std::vector<SystemData> kSystems{{"tls-system", "tls-key-61c0", true}};

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey()
{
    return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(nullptr, extension);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

/** A certificate for `key`, signed by `issuerKey` (itself when `issuer` is null). */
CertPtr newCertificate(
    EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, const char* subjectAltName)
{
    CertPtr cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (subjectAltName)
    {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    }
    else
    {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    X509_sign(cert.get(), issuerKey, EVP_sha256());
    return cert;
}

std::string toPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string result(data, (std::size_t) size);
    BIO_free(bio);
    return result;
}

std::string toPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string result(data, (std::size_t) size);
    BIO_free(bio);
    return result;
}

/** A certificate authority trusted for the whole test program, and certificates it signs. */
class TestAuthority: public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_key = newKey();
        m_cert = newCertificate(m_key.get(), "vela test CA", nullptr, m_key.get(), nullptr);
        const QString path = m_dir.filePath("ca.pem");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(toPem(m_cert.get())));
        file.close();
        // Before any thread of the program starts: the client's TLS context reads it.
        ::setenv("SSL_CERT_FILE", QFile::encodeName(path).constData(), 1);
        ::setenv("SSL_CERT_DIR", QFile::encodeName(m_dir.path()).constData(), 1);
        s_instance = this;
    }

    /** Certificate and key (PEM) for a server named by `subjectAltName`, signed by this CA. */
    std::pair<std::string, std::string> serverCertificate(const char* subjectAltName) const
    {
        KeyPtr key = newKey();
        CertPtr cert = newCertificate(key.get(), "server", m_cert.get(), m_key.get(), subjectAltName);
        return {toPem(cert.get()), toPem(key.get())};
    }

    static TestAuthority* instance() { return s_instance; }

private:
    static inline TestAuthority* s_instance = nullptr;
    QTemporaryDir m_dir; //< holds ca.pem
    KeyPtr m_key{nullptr, &EVP_PKEY_free}; //< the CA's key
    CertPtr m_cert{nullptr, &X509_free}; //< the CA's certificate
};

const auto* const kAuthority = ::testing::AddGlobalTestEnvironment(new TestAuthority);

/**
 * An HTTPS server on 127.0.0.1 that answers every GET with the system list; one connection at a
 * time on a thread of its own. It records what came over TLS.
 */
class TlsCloudDbServer
{
public:
    TlsCloudDbServer(const std::string& certificatePem, const std::string& keyPem):
        m_context(ssl::context::tls_server),
        m_acceptor(m_ioContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        m_context.use_certificate_chain(asio::buffer(certificatePem));
        m_context.use_private_key(asio::buffer(keyPem), ssl::context::pem);
        SSL_CTX_set_tlsext_servername_callback(m_context.native_handle(), &TlsCloudDbServer::onServerName);
        SSL_CTX_set_tlsext_servername_arg(m_context.native_handle(), this);
        m_thread = std::thread([this]() { run(); });
    }

    ~TlsCloudDbServer()
    {
        // A connection of its own wakes the blocking accept, which then sees the flag.
        m_stopping = true;
        boost::system::error_code ignored;
        tcp::socket wakeUp(m_ioContext);
        wakeUp.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
    }

    int port() const { return m_acceptor.local_endpoint().port(); }

    std::vector<std::string> authorizations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_authorizations;
    }

    std::vector<std::string> serverNames() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_serverNames;
    }

private:
    static int onServerName(SSL* connection, int*, void* arg)
    {
        auto* server = static_cast<TlsCloudDbServer*>(arg);
        const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(server->m_mutex);
        server->m_serverNames.push_back(name ? name : "");
        return SSL_TLSEXT_ERR_OK;
    }

    void run()
    {
        for (;;)
        {
            boost::system::error_code ec;
            tcp::socket socket(m_ioContext);
            m_acceptor.accept(socket, ec);
            if (ec || m_stopping)
                return;
            serve(std::move(socket));
        }
    }

    void serve(tcp::socket socket)
    {
        boost::system::error_code ec;
        ssl::stream<tcp::socket> stream(std::move(socket), m_context);
        stream.handshake(ssl::stream_base::server, ec);
        if (ec)
            return; //< the client refused the certificate
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_authorizations.push_back(std::string(request[http::field::authorization]));
        }
        http::response<http::string_body> response(http::status::ok, 11);
        response.set(http::field::content_type, "application/json");
        response.body() = vela::cdb::test::CloudDbTestServer::toJson(kSystems).toStdString();
        response.keep_alive(false);
        response.prepare_payload();
        http::write(stream, response, ec);
        stream.shutdown(ec);
    }

    asio::io_context m_ioContext; //< for the blocking calls of m_thread
    ssl::context m_context; //< the server certificate and key
    tcp::acceptor m_acceptor; //< listens on 127.0.0.1, port chosen by the system
    mutable std::mutex m_mutex; //< guards the two lists
    std::vector<std::string> m_authorizations; //< Authorization headers received over TLS
    std::vector<std::string> m_serverNames; //< SNI names of the handshakes
    std::atomic<bool> m_stopping{false}; //< set by the destructor
    std::thread m_thread; //< accepts and serves
};

} // namespace

class CdbHttps: public ::testing::Test
{
protected:
    ResultCode fetch(const QString& url, std::vector<SystemData>* systems = nullptr)
    {
        m_factory->setCloudUrl(url.toStdString());
        auto connection = m_factory->createConnection();
        connection->setCredentials("mediator", "tls-password-08");
        std::promise<std::pair<ResultCode, std::vector<SystemData>>> done;
        connection->systemManager()->getSystems(
            SystemFilter(),
            [&done](ResultCode code, std::vector<SystemData> result) { done.set_value({code, std::move(result)}); });
        auto future = done.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
        auto outcome = future.get();
        if (systems)
            *systems = std::move(outcome.second);
        return outcome.first;
    }

    vela::test::LogCapture m_log;
    std::unique_ptr<ConnectionFactory> m_factory = createConnectionFactory();
};

TEST_F(CdbHttps, credentials_go_over_tls_to_a_verified_server)
{
    const auto [certificate, key] = TestAuthority::instance()->serverCertificate("DNS:localhost");
    TlsCloudDbServer server(certificate, key);

    std::vector<SystemData> systems;
    ASSERT_EQ(ResultCode::ok, fetch(QStringLiteral("https://localhost:%1").arg(server.port()), &systems));
    EXPECT_EQ(kSystems, systems);
    ASSERT_EQ(1u, server.authorizations().size());
    EXPECT_EQ("Basic " + QByteArray("mediator:tls-password-08").toBase64().toStdString(),
        server.authorizations()[0]);
    ASSERT_FALSE(server.serverNames().empty());
    EXPECT_EQ("localhost", server.serverNames()[0]);
    EXPECT_FALSE(m_log.contains("tls-password-08"));
}

TEST_F(CdbHttps, a_certificate_that_does_not_verify_fails_before_anything_is_sent)
{
    // Signed by the trusted authority, but for another name.
    const auto [certificate, key] = TestAuthority::instance()->serverCertificate("DNS:cdb.example.org");
    TlsCloudDbServer wrongName(certificate, key);
    EXPECT_EQ(ResultCode::networkError, fetch(QStringLiteral("https://localhost:%1").arg(wrongName.port())));
    EXPECT_TRUE(wrongName.authorizations().empty());

    // Self-signed, by nobody the system store trusts.
    KeyPtr selfKey = newKey();
    CertPtr selfSigned = newCertificate(selfKey.get(), "localhost", nullptr, selfKey.get(), "DNS:localhost");
    TlsCloudDbServer untrusted(toPem(selfSigned.get()), toPem(selfKey.get()));
    EXPECT_EQ(ResultCode::networkError, fetch(QStringLiteral("https://localhost:%1").arg(untrusted.port())));
    EXPECT_TRUE(untrusted.authorizations().empty());
}

} // namespace vela::cdb::api::test
