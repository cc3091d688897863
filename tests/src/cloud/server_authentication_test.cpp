// Server requests over a real STUN TCP connection, authenticated with the systems that a
// CloudDataProvider fetched from a cloud database service on loopback.

#include "tests/src/cloud/server_authentication_fixture.h"

namespace vela::hpm::test {

TEST_F(ServerAuthentication, requests_signed_with_the_system_key_are_accepted)
{
    // Returns once the log reports both systems loaded and m_client is connected, so the requests
    // below cannot overtake the first fetch.
    startWithCloud();

    auto bind = request(MethodType::bind, "sys", "sys-key-0d41");
    // The bind request alone carries an endpoint; the loop then sends it first, ahead of listen
    // and getConnectionState, over the same connection.
    bind.endpoints = {SocketAddress("192.0.2.1:7001")};
    for (const auto& signedRequest: {bind,
        request(MethodType::listen, "sys", "sys-key-0d41"),
        request(MethodType::getConnectionState, "sys", "sys-key-0d41")})
    {
        const Answer answer = send(signedRequest);
        EXPECT_EQ(vela::stun::MessageClass::successResponse, answer.messageClass)
            << SignedRequest::methodName(signedRequest.method).toStdString();
        EXPECT_EQ(0, answer.resultCode);
    }
    // m_log captures at verbose level from the construction of the fixture, so this covers the
    // fetch of the systems as well as the handling of the requests.
    EXPECT_FALSE(m_log.contains("sys-key-0d41"));
}

TEST_F(ServerAuthentication, requests_that_do_not_authenticate_are_refused)
{
    struct Case
    {
        const char* name;
        SignedRequest request;
        int resultCode;
        int stunErrorCode;
        QByteArray reason;
    };
    // The key is right here, so the refusal can only come from the attribute that is left out.
    auto withoutSystemId = request(MethodType::listen, "sys", "sys-key-0d41");
    withoutSystemId.omitSystemId = true;
    // The "wrong key" case uses the valid key of the second system, which shows that a key counts
    // only for its own system. An empty key stands for an unsigned request and gets the same
    // answer as a wrong one. A missing SystemId is told apart as 4/400, while failed
    // authentication is 3/401.
    const std::vector<Case> cases{
        {"wrong key", request(MethodType::listen, "sys", "other-key-9b2e"), 3, 401, "Wrong message integrity"},
        {"unsigned", request(MethodType::listen, "sys", ""), 3, 401, "Wrong message integrity"},
        {"unknown system", request(MethodType::listen, "nobody", "sys-key-0d41"), 3, 401, "System could not be found"},
        {"no SystemId", withoutSystemId, 4, 400, "Attribute SystemId is required"},
        {"bind with wrong key", request(MethodType::bind, "sys", "wrong"), 3, 401, "Wrong message integrity"},
        {"state of unknown system", request(MethodType::getConnectionState, "nobody", "k"), 3, 401,
            "System could not be found"},
    };

    startWithCloud();
    for (const auto& testCase: cases)
    {
        // All cases share one connection, so a refusal that closed it would make the next send()
        // fail.
        const Answer answer = send(testCase.request);
        EXPECT_EQ(vela::stun::MessageClass::errorResponse, answer.messageClass) << testCase.name;
        EXPECT_EQ(testCase.resultCode, answer.resultCode) << testCase.name;
        EXPECT_EQ(testCase.stunErrorCode, answer.errorCode) << testCase.name;
        EXPECT_EQ(testCase.reason, answer.reason) << testCase.name;
    }

    // The connection stays usable: a correctly signed request is still accepted.
    EXPECT_EQ(0, send(request(MethodType::listen, "sys", "sys-key-0d41")).resultCode);
}

TEST_F(ServerAuthentication, nothing_is_accepted_before_the_first_fetch)
{
    // Must come before the provider is constructed, or its first fetch could be answered at once
    // and the early request would be accepted.
    m_cloudDb.setHoldRequests(true);
    m_provider = std::make_unique<CloudDataProvider>(m_cloudDb.url(), "connection_mediator", "", 1h, 1h);
    // From here on the fetch is known to be under way but unanswered, which is the state the early
    // request has to meet.
    ASSERT_TRUE(m_cloudDb.waitForRequestCount(1));
    startMediator(m_provider.get());

    const auto early = send(request(MethodType::listen, "sys", "sys-key-0d41"));
    EXPECT_EQ(3, early.resultCode);
    EXPECT_EQ(QByteArray("System could not be found"), early.reason);

    m_cloudDb.releaseHeldRequests();
    // The release alone is not enough: the provider still has to receive and apply the answer, and
    // this log line marks that point.
    ASSERT_TRUE(m_log.waitFor("There is(are) 2 system(s) updated"));
    EXPECT_EQ(0, send(request(MethodType::listen, "sys", "sys-key-0d41")).resultCode);
}

TEST_F(ServerAuthentication, without_a_provider_any_identity_is_accepted)
{
    // With a null provider there is nothing to check identities against, so unsigned requests and
    // arbitrary keys all get result code 0.
    startMediator(nullptr);
    auto bind = request(MethodType::bind, "any-system", "");
    bind.endpoints = {SocketAddress("192.0.2.1:7001")};
    EXPECT_EQ(0, send(bind).resultCode);
    EXPECT_EQ(0, send(request(MethodType::listen, "any-system", "")).resultCode);
    EXPECT_EQ(0, send(request(MethodType::listen, "another", "any-key")).resultCode);
}

} // namespace vela::hpm::test
