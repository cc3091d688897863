/*
 * Pins the texts and numbers that four kinds of mediator code convert to and from: result codes,
 * NAT traversal results, connection method sets and connect options. The tests share no state.
 * Three of them walk a table or a range of values, while the method sets are checked one
 * expression at a time. Parsing reports success through its return value and delivers the result
 * through a pointer, so the loops give that output a value before the call.
 */
#include <gtest/gtest.h>

#include "platform/hpm/api/cloud_connect_options.h"
#include "platform/hpm/api/connection_method.h"
#include "platform/hpm/api/nat_traversal_result_code.h"
#include "platform/hpm/api/result_code.h"

namespace vela::hpm::api::test {
namespace {

// Distinct codes may share a STUN number, as notFound and noEndpoints do with 404, so the number
// cannot be turned back into a ResultCode; the text can.
TEST(MediatorCodes, result_code_texts_and_stun_error_codes)
{
    const struct
    {
        ResultCode code;
        const char* text;
        int stunErrorCode;
    } cases[] = {
        {ResultCode::ok, "ok", 0},
        {ResultCode::networkError, "networkError", 500},
        {ResultCode::responseParseError, "responseParseError", 500},
        {ResultCode::notAuthorized, "notAuthorized", 401},
        {ResultCode::badRequest, "badRequest", 400},
        {ResultCode::notFound, "notFound", 404},
        {ResultCode::otherLogicError, "otherLogicError", 500},
        {ResultCode::notImplemented, "notImplemented", 501},
        {ResultCode::noEndpoints, "noEndpoints", 404},
        {ResultCode::timedOut, "timedOut", 408},
        {ResultCode::serverConnectionClosed, "serverConnectionClosed", 503},
        {ResultCode::noReplyFromServer, "noReplyFromServer", 504},
        {ResultCode::badTransport, "badTransport", 400},
        {static_cast<ResultCode>(77), "77", 500},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(QString(testCase.text), toString(testCase.code));
        EXPECT_EQ(testCase.stunErrorCode, resultCodeToStunErrorCode(testCase.code));
        ResultCode parsed = ResultCode::ok;
        // The row cast from 77 has no name: toString falls back to the decimal number and the STUN
        // mapping to 500, yet fromString refuses "77", so that row expects false.
        EXPECT_EQ(static_cast<int>(testCase.code) != 77, fromString(testCase.text, &parsed));
    }
}

TEST(MediatorCodes, nat_traversal_result_code_texts)
{
    // Values 0 to 10 must each have a text of their own. If two shared one, the text would parse
    // back to a single value and the other would fail the comparison.
    for (int value = 0; value <= 10; ++value)
    {
        const auto code = static_cast<NatTraversalResultCode>(value);
        NatTraversalResultCode parsed = NatTraversalResultCode::timedOut;
        ASSERT_TRUE(fromString(toString(code), &parsed)) << value;
        EXPECT_EQ(code, parsed);
    }
    EXPECT_EQ(QString("ok"), toString(NatTraversalResultCode::ok));
    EXPECT_EQ(QString("udtConnectFailed"), toString(NatTraversalResultCode::udtConnectFailed));
    EXPECT_EQ(QString("unknown(99)"), toString(static_cast<NatTraversalResultCode>(99)));
}

TEST(MediatorCodes, connection_method_sets_are_bitwise)
{
    // 5 is 1 | 4, so exactly two methods are in the set.
    const ConnectionMethods methods = 5;
    EXPECT_NE(0u, methods & ConnectionMethod::udpHolePunching);
    EXPECT_NE(0u, methods & ConnectionMethod::proxy);
    EXPECT_EQ(0u, methods & ConnectionMethod::tcpHolePunching);
    EXPECT_EQ(QString("{ udpHolePunching, proxy }"), connectionMethodsToString(methods));
    // Bits without a name are left out of the text: 0xFFFF sets sixteen bits but yields four
    // names.
    EXPECT_EQ(QString("{ udpHolePunching, tcpHolePunching, proxy, reverseConnect }"),
        connectionMethodsToString(0xFFFF));
    EXPECT_EQ(QString("none"), connectionMethodsToString(0));
    EXPECT_EQ(QString("reverseConnect"), toString(ConnectionMethod::reverseConnect));
}

TEST(MediatorCodes, cloud_connect_options_text)
{
    const struct
    {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"", true, 0},
        {"noOptions", true, 0},
        {"serverChecksConnectionState", true, 1},
        {" serverChecksConnectionState | noOptions ", true, 1},
        {"serverChecksConnectionState,", true, 1},
        {"somethingElse", false, 0},
        {"serverChecksConnectionState|bogus", false, 0},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.text);
        // Starting from 0x80 shows that a successful parse replaces the old flags instead of
        // adding to them: "" must give 0, not 0x80.
        CloudConnectOptions options = CloudConnectOptions::fromUint32(0x80);
        EXPECT_EQ(testCase.ok, fromString(testCase.text, &options));
        if (testCase.ok)
            EXPECT_EQ(testCase.value, options.toUint32());
        else
            EXPECT_EQ(0x80u, options.toUint32()); //< unchanged
    }

    CloudConnectOptions options;
    EXPECT_TRUE(options.isEmpty());
    EXPECT_EQ(QString(), options.toString());
    options.setFlag(CloudConnectOption::serverChecksConnectionState);
    EXPECT_TRUE(options.testFlag(CloudConnectOption::serverChecksConnectionState));
    EXPECT_EQ(QString("serverChecksConnectionState"), toString(options));
    CloudConnectOptions readBack;
    ASSERT_TRUE(deserialize(options.toString(), &readBack));
    EXPECT_EQ(options, readBack);
}

} // namespace
} // namespace vela::hpm::api::test
