/*
 * Checks how the JSON structures are written, read back and refused. Round trips go through
 * toJson() and fromJson() and compare the fields that were set, while bad documents must give an
 * empty result and a text that names the cause. The last test drives the field reader directly and
 * looks at the lists it keeps of missed and bad fields.
 */
#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>

#include "platform/utils/json/kw_json_context.h"
#include "platform/utils/json/kw_json_rest_result.h"
#include "platform/utils/json/kw_module_information.h"
#include "platform/utils/json/kw_ping_reply.h"

namespace vela::utils::test {

TEST(KwJson, rest_result_round_trip_and_lenient_error_field)
{
    KwPingReply ping;
    ping.moduleGuid = KwUuid::createUuid();
    ping.sysIdTime = 12345;
    // The ping becomes the `reply` part of the result, so it is parsed in two steps: the outer
    // text first, then parsed->reply.
    const KwJsonRestResult result(ping.toJson());
    const auto parsed = KwJsonRestResult::fromJson(result.toJsonText());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(0, parsed->error);
    const auto parsedPing = KwPingReply::fromJson(parsed->reply);
    ASSERT_TRUE(parsedPing);
    EXPECT_EQ(ping.moduleGuid, parsedPing->moduleGuid);
    EXPECT_EQ(12345, parsedPing->sysIdTime);

    // The error code is accepted as a string of digits too: "3" is read as the number 3.
    const auto stringError = KwJsonRestResult::fromJson(QByteArray(R"({"error":"3","reply":null})"));
    ASSERT_TRUE(stringError);
    EXPECT_EQ(3, stringError->error);
}

TEST(KwJson, bad_documents_are_refused_with_a_reason)
{
    QString error;
    EXPECT_FALSE(KwJsonRestResult::fromJson(QByteArray("not json"), &error));
    EXPECT_FALSE(error.isEmpty());
    // This is valid JSON, but its root is an array and not an object.
    EXPECT_FALSE(KwJsonRestResult::fromJson(QByteArray("[1]"), &error));
    EXPECT_FALSE(KwJsonRestResult::fromJson(QByteArray(R"({"error":"x"})"), &error));
    // The same string served the calls before, so this also shows that a new failure replaces the
    // old reason.
    EXPECT_EQ("field 'error' has a wrong type", error);

    EXPECT_FALSE(KwPingReply::fromJson(QJsonValue(QJsonObject{}), &error));
    EXPECT_EQ("field 'moduleGuid' is missing", error);
    EXPECT_FALSE(KwPingReply::fromJson(QJsonValue(QJsonObject{{"moduleGuid", "zzz"}}), &error));
    // Only moduleGuid is given and parsing still succeeds, so the other fields may be absent.
    const auto simple = KwPingReply::fromJson(
        QJsonValue(QJsonObject{{"moduleGuid", "6b7a8f0e-3c1d-4e5f-9a0b-1c2d3e4f5a6b"}}));
    ASSERT_TRUE(simple);
    EXPECT_EQ("6b7a8f0e-3c1d-4e5f-9a0b-1c2d3e4f5a6b", simple->moduleGuid.toSimpleString());
}

TEST(KwJson, context_tracks_missed_fields_and_module_information)
{
    KwJsonContext context;
    const QJsonObject object{{"a", 1}, {"b", 1.5}};
    int a = 0;
    // The preset 7 shows that an absent optional field leaves its target alone: read() returns
    // true, yet "c" is listed as missed.
    int c = 7;
    EXPECT_TRUE(context.read(object, "a", &a, KwJsonContext::Presence::required));
    EXPECT_TRUE(context.read(object, "c", &c, KwJsonContext::Presence::optional));
    EXPECT_EQ(7, c);
    EXPECT_EQ(QStringList{"c"}, context.missedFields());
    // 1.5 has no exact int value, so the read fails and "b" goes to the bad fields, not to the
    // missed ones.
    EXPECT_FALSE(context.read(object, "b", &a, KwJsonContext::Presence::required));
    EXPECT_EQ(QStringList{"b"}, context.badFields());

    KwModuleInformation info;
    info.id = KwUuid::createUuid();
    info.cloudSystemId = "system1";
    info.protoVersion = 5011;
    const auto parsed = KwModuleInformation::fromJson(info.toJson());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(info.id, parsed->id);
    EXPECT_EQ("system1", parsed->cloudSystemId);
    EXPECT_EQ(5011, parsed->protoVersion);
}

} // namespace vela::utils::test
