#include "platform/http/async_http_client.h"

#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "network/http/server/http_message_dispatcher.h"
#include "platform/http/buffer_source.h"
#include "platform/http/http_client.h"
#include "platform/http/http_stream_socket_server.h"
#include "platform/utils/mutex.h"

namespace vela_http::test {

using vela::network::SocketAddress;

namespace {

/** Answers with `size` bytes of 'x', or never when `size` is negative (keeps the completion). */
class SizedHandler: public AbstractHttpRequestHandler
{
public:
    SizedHandler(int size, std::vector<RequestProcessedHandler>* parked, KwMutex* mutex):
        m_size(size), m_parked(parked), m_mutex(mutex)
    {
    }

protected:
    void processRequest(
        HttpServerConnection*, vela::utils::stree::ResourceContainer, Request, Response*,
        RequestProcessedHandler completion) override
    {
        if (m_size < 0)
        {
            // Handlers for different connections may run at the same time, so adding to the shared
            // vector needs the lock. Parking the completion leaves the request open, and the
            // client has to run into its own timeout.
            KwMutexLocker lock(m_mutex);
            m_parked->push_back(std::move(completion));
            return;
        }
        completion(RequestResult(
            StatusCode::ok, std::make_unique<BufferSource>("text/plain", QByteArray(m_size, 'x'))));
    }

private:
    const int m_size; //< body size, negative for no answer
    std::vector<RequestProcessedHandler>* m_parked; //< completions never called
    KwMutex* m_mutex; //< guards m_parked
};

} // namespace

class AsyncHttpClientTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const auto& [path, size]: std::vector<std::pair<QString, int>>{
                {"/small", 10}, {"/big", 2000}, {"/never", -1}})
        {
            // A plain copy, because a structured binding cannot be captured by a lambda before
            // C++20.
            const int bodySize = size;
            // The factory makes a new handler on each call and gives it pointers to fixture
            // members, so those must outlive the server.
            m_dispatcher.registerRequestProcessor<SizedHandler>(path,
                [this, bodySize]() { return std::make_unique<SizedHandler>(bodySize, &m_parked, &m_mutex); });
        }
        m_server = std::make_unique<HttpStreamSocketServer>(nullptr, &m_dispatcher);
        ASSERT_TRUE(m_server->bind(SocketAddress::anyPrivateAddress));
        ASSERT_TRUE(m_server->listen(128));
    }

    // The server goes first, so that no handler can still add to m_parked while it is cleared
    // without the lock.
    void TearDown() override
    {
        m_server.reset();
        m_parked.clear();
    }

    // The path must begin with a slash, as it follows the address directly. The address is read
    // from m_server, so this cannot be called after the server is reset.
    QUrl url(const QString& path) const
    {
        return QUrl(QString("http://%1%2").arg(m_server->getLocalAddress().toString(), path));
    }

    /** Runs one GET and waits for its done handler. */
    AsyncHttpClientPtr get(const QUrl& url, std::function<void(AsyncHttpClient*)> configure = nullptr)
    {
        auto client = AsyncHttpClient::create();
        // Limits and timeouts have to be in place before doGet() starts the request.
        if (configure)
            configure(client.get());
        std::promise<void> done;
        client->doGet(url, [&done](AsyncHttpClientPtr) { done.set_value(); });
        // The done handler is expected after failures as well as after answers, so one wait serves
        // both.
        EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(20)));
        return client;
    }

    MessageDispatcher m_dispatcher;
    std::unique_ptr<HttpStreamSocketServer> m_server;
    KwMutex m_mutex;
    std::vector<RequestProcessedHandler> m_parked;
};

TEST_F(AsyncHttpClientTest, success_and_failures)
{
    auto ok = get(url("/small"));
    EXPECT_TRUE(ok->hasRequestSuccesed());
    EXPECT_EQ(200, ok->responseStatusCode());
    EXPECT_EQ(QByteArray(10, 'x'), ok->fetchMessageBodyBuffer());

    // A 404 is neither a success nor a failure: hasRequestSuccesed() looks at the status, while
    // failed() stays false because a response did arrive.
    auto notFound = get(url("/nothing"));
    EXPECT_FALSE(notFound->hasRequestSuccesed());
    EXPECT_FALSE(notFound->failed()) << "a response was received";
    EXPECT_EQ(404, notFound->responseStatusCode());

    // The body of 2000 bytes is over the limit of 1000, so the client must give up with
    // messageTooLarge.
    auto tooBig = get(url("/big"), [](AsyncHttpClient* client) { client->setMaxResponseBodySize(1000); });
    EXPECT_TRUE(tooBig->failed());
    EXPECT_EQ(SystemError::messageTooLarge, tooBig->lastSysErrorCode());

    auto timedOut = get(url("/never"),
        [](AsyncHttpClient* client) { client->setResponseTimeout(std::chrono::milliseconds(100)); });
    EXPECT_TRUE(timedOut->failed());
    EXPECT_EQ(SystemError::timedOut, timedOut->lastSysErrorCode());

    // A port nobody listens on.
    const QUrl closedUrl = url("/small");
    // The URL was built before this line because url() needs the server. Once the server is gone,
    // its port refuses the connection.
    m_server.reset();
    auto refused = get(closedUrl);
    EXPECT_TRUE(refused->failed());
    EXPECT_EQ(SystemError::connectionRefused, refused->lastSysErrorCode());

    auto badUrl = get(QUrl("ftp://localhost/x"));
    EXPECT_TRUE(badUrl->failed());
}

TEST_F(AsyncHttpClientTest, https_to_a_plain_server_fails)
{
    QUrl https = url("/small");
    // Only the scheme changes, so the client starts a TLS handshake with a port that speaks plain
    // HTTP. The request must end in a failure and not hang.
    https.setScheme("https");
    auto client = get(https);
    EXPECT_TRUE(client->failed());
    EXPECT_FALSE(client->hasRequestSuccesed());
}

TEST_F(AsyncHttpClientTest, stopped_mid_request_completes_once_and_never_after_the_stop)
{
    // A /small request may be answered before the stop is even asked for (the test's thread can
    // be descheduled between the two calls): that call is legitimate. What must never happen is
    // a call once pleaseStopSync() has returned, or an answer for /never, which is never
    // answered: its request completes once, interrupted, before pleaseStopSync() returns.
    std::atomic<int> callsAfterStop{0};
    std::atomic<int> callsForNever{0};
    for (int i = 0; i < 20; ++i)
    {
        const bool never = i % 2 != 0;
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto client = AsyncHttpClient::create();
        client->doGet(url(never ? "/never" : "/small"),
            [&, never, stopped, calls](AsyncHttpClientPtr done)
            {
                ++*calls;
                if (never && (!done || done->lastSysErrorCode() != SystemError::interrupted))
                    ++callsForNever;
                if (stopped->load())
                    ++callsAfterStop;
            });
        client->pleaseStopSync();
        stopped->store(true);
        EXPECT_EQ(1, calls->load()) << (never ? "/never" : "/small");
        if (never)
        {
            EXPECT_EQ(SystemError::interrupted, client->lastSysErrorCode());
        }
        client.reset();
    }
    // The server answers /small, and nothing arrives any more: one more request proves the
    // I/O threads have moved past every stopped client.
    auto last = get(url("/small"));
    EXPECT_TRUE(last->hasRequestSuccesed());
    EXPECT_EQ(0, callsAfterStop.load());
    EXPECT_EQ(0, callsForNever.load());
}

TEST_F(AsyncHttpClientTest, blocking_client)
{
    HttpClient client;
    auto result = client.get(url("/small"));
    ASSERT_TRUE(result);
    EXPECT_EQ(200, result->statusCode);
    EXPECT_EQ(QByteArray(10, 'x'), result->body);

    // An HTTP error still gives a result with its status. The result is empty only when no
    // response was received, as in the last request below.
    result = client.get(url("/nothing"));
    ASSERT_TRUE(result);
    EXPECT_EQ(404, result->statusCode);

    m_server.reset();
    EXPECT_FALSE(client.get(QUrl("http://127.0.0.1:1/x")));
    // An empty result does not say why, so the reason has to be read from the client.
    EXPECT_NE(SystemError::noError, client.lastSysErrorCode());
}

} // namespace vela_http::test
