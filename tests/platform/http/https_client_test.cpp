/*
 * Checks that an HTTPS GET to a server with an untrusted certificate ends as a failed request. A
 * certificate made on the spot is handed to a TLS server context as one PEM text, which is read
 * twice, for the chain and for the key. A server thread accepts one connection and passes its
 * handshake result through a promise, while the client reports its end through a second one. The
 * test waits for the client, joins the thread and only then compares both sides.
 */
#include "platform/http/async_http_client.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vela_http::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

/** A self-signed certificate for "localhost": trusted by no system store. */
struct SelfSignedCertificate
{
    SelfSignedCertificate()
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        // Valid from now for 3600 seconds, so the dates give the client no reason to refuse it.
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer equals subject, which makes the certificate self-signed. It must be set before
        // X509_sign, because the signature covers this field.
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());

        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, certificate);
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // `data` points into memory that the BIO owns, so the text is copied before BIO_free.
        pem.assign(data, (std::size_t) size);
        BIO_free(bio);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }

    std::string pem; //< certificate and private key
};

} // namespace

TEST(HttpsClient, untrusted_server_certificate_fails_the_request)
{
    const SelfSignedCertificate certificate;
    ssl::context serverContext(ssl::context::tls_server);
    serverContext.use_certificate_chain(asio::buffer(certificate.pem));
    serverContext.use_private_key(asio::buffer(certificate.pem), ssl::context::pem);

    asio::io_context ioContext;
    // Port 0 lets the system pick a free port. The acceptor listens from its construction on, so
    // the client may connect before the thread reaches accept().
    asio::ip::tcp::acceptor acceptor(ioContext, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::promise<bool> handshakeResult;
    std::thread server(
        [&]()
        {
            ssl::stream<asio::ip::tcp::socket> stream(ioContext, serverContext);
            acceptor.accept(stream.next_layer());
            boost::system::error_code ec;
            // The overload with an error code is needed: an exception leaving the thread function
            // would end the whole program.
            stream.handshake(ssl::stream_base::server, ec);
            handshakeResult.set_value(!ec);
        });

    auto client = AsyncHttpClient::create();
    std::promise<void> done;
    client->doGet(QUrl(QString("https://localhost:%1/api/ping").arg(port)),
        [&done](AsyncHttpClientPtr) { done.set_value(); });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(20)));
    server.join();

    EXPECT_TRUE(client->failed());
    EXPECT_FALSE(client->hasRequestSuccesed());
    EXPECT_FALSE(handshakeResult.get_future().get()) << "the client refused the certificate";
}

} // namespace vela_http::test
