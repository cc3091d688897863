/*
 * Checks how requests are routed to handlers and how two kinds of handler answer them, all in
 * process and without a socket. The dispatcher tests register factories that stamp a tag on their
 * handler, then look up a method and path and compare the tag, which shows the registration that
 * won. The handler tests build a request by hand, pass it to `handleRequest()` with a null
 * connection, and inspect the result given to the completion callback.
 */
#include "network/http/server/http_message_dispatcher.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>

#include "network/http/server/abstract_fusion_request_handler.h"
#include "network/http/server/handler/create_tunnel_handler.h"
#include "platform/utils/assert.h"

namespace vela_http::test {

namespace {

/** Remembers which factory made it. */
class TaggedHandler: public AbstractHttpRequestHandler
{
public:
    explicit TaggedHandler(QString tag): tag(std::move(tag)) {}

    const QString tag; //< the name of the factory that made the handler

protected:
    void processRequest(
        HttpServerConnection*, vela::utils::stree::ResourceContainer, Request, Response*,
        RequestProcessedHandler completion) override
    {
        completion(RequestResult(StatusCode::ok));
    }
};

// Each call of the returned function makes a new handler. The tag is captured by value, so the
// function can outlive the argument.
std::function<std::unique_ptr<TaggedHandler>()> factory(const QString& tag)
{
    return [tag]() { return std::make_unique<TaggedHandler>(tag); };
}

QString tagOf(const MessageDispatcher& dispatcher, const QByteArray& method, const QString& path)
{
    const auto handler = dispatcher.getHandler(method, path);
    // The downcast is valid only because every registration in the dispatcher tests uses
    // `TaggedHandler`; registering another type there would make it undefined behaviour. A null
    // handler becomes "none", so a missing match can be compared like any other tag.
    return handler ? static_cast<TaggedHandler*>(handler.get())->tag : QString("none");
}

} // namespace

TEST(HttpMessageDispatcher, matches_method_then_any_method_exactly)
{
    MessageDispatcher dispatcher;
    // The any-method entry is registered before the GET one on the same path, so the "get" result
    // below shows that the specific method wins whatever the order of registration.
    ASSERT_TRUE(dispatcher.registerRequestProcessor<TaggedHandler>("/p", factory("any"), kAnyMethod));
    ASSERT_TRUE(dispatcher.registerRequestProcessor<TaggedHandler>("/p", factory("get"), Method::kGet));
    ASSERT_TRUE(dispatcher.registerRequestProcessor<TaggedHandler>("/q", factory("get-q"), Method::kGet));

    struct Case { QByteArray method; QString path; QString expected; };
    const Case cases[] = {
        {"GET", "/p", "get"},
        {"POST", "/p", "any"},
        {"PUT", "/p", "any"},
        {"get", "/p", "any"}, //< methods compare byte by byte
        {"GET", "/p/", "none"}, //< no trailing-slash matching
        {"GET", "/P", "none"},
        {"GET", "/q", "get-q"},
        {"POST", "/q", "none"},
    };
    for (const auto& item: cases)
        EXPECT_EQ(item.expected, tagOf(dispatcher, item.method, item.path)) << item.method.data() << " " << item.path.toStdString();

    // A default factory of the method context catches what has no exact match.
    ASSERT_TRUE(dispatcher.registerRequestProcessor<TaggedHandler>(kAnyPath, factory("get-default"), Method::kGet));
    // "/p/" has no exact entry, so GET now reaches its default. POST still finds nothing, because
    // a default belongs to one method context only.
    EXPECT_EQ("get-default", tagOf(dispatcher, "GET", "/p/"));
    EXPECT_EQ("none", tagOf(dispatcher, "POST", "/p/"));
    ASSERT_TRUE(dispatcher.registerRequestProcessor<TaggedHandler>(kAnyPath, factory("any-default"), kAnyMethod));
    EXPECT_EQ("any-default", tagOf(dispatcher, "POST", "/p/"));
}

TEST(HttpMessageDispatcher, duplicate_registration_keeps_the_first)
{
    MessageDispatcher dispatcher;
    EXPECT_TRUE(dispatcher.registerRequestProcessor<TaggedHandler>("/p", factory("first"), Method::kGet));
    EXPECT_FALSE(dispatcher.registerRequestProcessor<TaggedHandler>("/p", factory("second"), Method::kGet));
    // The default path follows the same rule as an exact one: the second registration returns
    // false and "d1" stays in place.
    EXPECT_TRUE(dispatcher.registerRequestProcessor<TaggedHandler>(kAnyPath, factory("d1"), Method::kGet));
    EXPECT_FALSE(dispatcher.registerRequestProcessor<TaggedHandler>(kAnyPath, factory("d2"), Method::kGet));
    EXPECT_EQ("first", tagOf(dispatcher, "GET", "/p"));
    EXPECT_EQ("d1", tagOf(dispatcher, "GET", "/x"));

    // The counter is compared with its earlier value, so assertion failures from before this point
    // do not matter.
    const int failuresBefore = vela::utils::assertionFailureCount();
    dispatcher.registerRequestProcessor<TaggedHandler>("/empty", nullptr, Method::kGet);
    EXPECT_EQ(failuresBefore + 1, vela::utils::assertionFailureCount());
    EXPECT_EQ("d1", tagOf(dispatcher, "GET", "/empty")) << "an empty factory falls back to the default";
}

TEST(HttpMessageDispatcher, rewrite_rules_replace_the_matching_prefix)
{
    MessageDispatcher dispatcher;
    QUrl url("/a/b");
    dispatcher.applyModRewrite(&url);
    // With no rule added, the URL passes through unchanged.
    EXPECT_EQ("/a/b", url.path());
    dispatcher.addModRewriteRule("/old/", "/new/");
    url = QUrl("/old/x");
    dispatcher.applyModRewrite(&url);
    // Only the prefix is exchanged: "/old/" becomes "/new/" and the remaining "x" is kept.
    EXPECT_EQ("/new/x", url.path());
    url = QUrl("/other");
    dispatcher.applyModRewrite(&url);
    EXPECT_EQ("/other", url.path());
}

namespace {

struct Report
{
    int count = 0; //< a value to serialise

    QJsonObject toJson() const { return QJsonObject{{"count", count}}; }
};

// Takes no input and produces a `Report`. Because `calls` grows only in the derived method, it
// tells whether the base class let the request through or answered by itself.
class ReportHandler: public AbstractFusionRequestHandler<void, Report>
{
public:
    int calls = 0; //< times the derived processRequest ran

protected:
    void processRequest(HttpServerConnection*, const Request&, vela::utils::stree::ResourceContainer) override
    {
        ++calls;
        requestCompleted(FusionRequestResult(), Report{3});
    }
};

struct Answer
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// Turns the callback interface into a return value. The callback writes to a local by reference
// and nothing waits for it, so this works only for handlers that complete before `handleRequest()`
// returns; a later completion would write to a dead stack frame.
Answer run(AbstractHttpRequestHandler* handler, Request request)
{
    Answer answer;
    handler->handleRequest(nullptr, {}, std::move(request),
        [&answer](RequestResult result)
        {
            answer.status = result.statusCode;
            // A result may carry no body; the content type and body then stay empty.
            if (result.body)
            {
                answer.contentType = result.body->mimeType();
                answer.body = result.body->takeBody();
            }
        });
    return answer;
}

Request makeRequest(const QByteArray& target, HttpHeaders headers = {})
{
    Request request;
    request.method = "GET";
    request.target = target;
    // The URL is parsed from the same target, so a query such as "?format=json" is available
    // through `request.url` as well.
    request.url = QUrl::fromEncoded(target);
    request.headers = std::move(headers);
    return request;
}

} // namespace

TEST(FusionRequestHandler, format_negotiation)
{
    struct Case { QByteArray target; QByteArray accept; int status; };
    const Case cases[] = {
        {"/r", "", 200},
        {"/r?format=json", "", 200},
        {"/r?format=JSON", "text/html", 200}, //< the query wins over Accept
        {"/r?format=xml", "", 406},
        {"/r", "application/json", 200},
        {"/r", "text/html, application/*;q=0.5", 200},
        {"/r", "*/*", 200},
        {"/r", "text/html", 406},
        {"/r", "application/json;q=0", 406},
    };
    for (const auto& item: cases)
    {
        // A new handler for each case makes `calls` start at 0, so the checks for 1 and 0 below
        // concern this request alone.
        ReportHandler handler;
        HttpHeaders headers;
        // An empty string in the table stands for a request without the header, not for a header
        // with an empty value.
        if (!item.accept.isEmpty())
            headers.emplace("Accept", item.accept);
        const Answer answer = run(&handler, makeRequest(item.target, headers));
        EXPECT_EQ(item.status, answer.status) << item.target.data() << " " << item.accept.data();
        // Checked for refusals too: the 406 error is itself sent as JSON, even to a client that
        // asked for text/html.
        EXPECT_EQ("application/json", answer.contentType);
        if (item.status == 200)
        {
            EXPECT_EQ(R"({"count":3})", answer.body);
            EXPECT_EQ(1, handler.calls);
        }
        else
        {
            EXPECT_EQ(0, handler.calls) << "the handler is not asked when no format fits";
            const auto error = FusionRequestResult::fromJson(QJsonDocument::fromJson(answer.body).object());
            ASSERT_TRUE(error);
            EXPECT_EQ(FusionRequestErrorClass::notAcceptable, error->errorClass);
            EXPECT_FALSE(error->errorText.isEmpty());
        }
    }
}

TEST(CreateTunnelHandler, upgrade_header_must_match_exactly)
{
    struct Case { const char* upgrade; int status; };
    // The token is compared as it stands: another letter case, a trailing space and a missing
    // header each give 400.
    const Case cases[] = {{"STUN/rfc5389", 101}, {"stun/rfc5389", 400}, {"STUN/rfc5389 ", 400}, {nullptr, 400}};
    for (const auto& item: cases)
    {
        server::handler::CreateTunnelHandler<void> handler("STUN/rfc5389", nullptr);
        HttpHeaders headers;
        if (item.upgrade)
            headers.emplace("upgrade", item.upgrade); //< the header name in any case
        Answer answer;
        // The completion is written out here instead of using `run()`, because the test also needs
        // the connection events of the result.
        bool hasAction = false;
        handler.handleRequest(nullptr, {}, makeRequest("/t", headers),
            [&](RequestResult result)
            {
                answer.status = result.statusCode;
                hasAction = static_cast<bool>(result.connectionEvents.onResponseHasBeenSent);
            });
        EXPECT_EQ(item.status, answer.status) << (item.upgrade ? item.upgrade : "none");
        // The action that follows the sent response must be present for 101 and absent for 400, so
        // a refused request leaves nothing to do once its response is out.
        EXPECT_EQ(item.status == 101, hasAction);
        if (item.status == 101)
        {
            EXPECT_EQ("Upgrade", getHeaderValue(handler.response()->headers, "Connection"));
        }
    }
}

} // namespace vela_http::test
