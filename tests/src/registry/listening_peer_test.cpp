/*
 * Checks the JSON form of the peer report in both directions. Reports are filled in memory,
 * written with toJson() and compared as compact text, or read back with deserialize(), whose
 * context records missing fields. The reading tests pin down how far a bad value reaches: a value
 * that is no object fails the call, while a bad member inside an object leaves the call successful
 * and affects only what was being read.
 */
#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "src/registry/listening_peer.h"

namespace vela::hpm::data::test {

namespace {

// toObject() gives an empty object for any other kind of value, so a report that was not an object
// would print as {}.
QByteArray compact(const QJsonValue& value)
{
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Text that does not parse gives an empty object, not an error, so a typo in a test's JSON shows
// up as missing members.
QJsonValue parse(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

} // namespace

TEST(ListeningPeers, empty_report_writes_both_members)
{
    EXPECT_EQ(QByteArray(R"({"clients":{},"systems":{}})"), compact(toJson(ListeningPeers())));
}

TEST(ListeningPeers, writes_every_member_with_keys_ascending)
{
    ListeningPeers report;
    report.systems["sys"]["srv"].connectionEndpoint = "127.0.0.1:5000";
    report.systems["sys"]["srv"].directTcpEndpoints = {"192.0.2.1:1", "192.0.2.2:2"};
    // operator[] alone creates the server with empty fields, which must still be written.
    report.systems["sys"]["empty"];
    report.clients["client"].tcpReverseEndpoints = {"127.0.0.1:7"};

    EXPECT_EQ(
        QByteArray(
            R"({"clients":{"client":{"connectionEndpoint":"","tcpReverseEndpoints":["127.0.0.1:7"]}},)"
            R"("systems":{"sys":{"empty":{"connectionEndpoint":"","directTcpEndpoints":[]},)"
            R"("srv":{"connectionEndpoint":"127.0.0.1:5000","directTcpEndpoints":["192.0.2.1:1","192.0.2.2:2"]}}}})"),
        compact(toJson(report)));

    KwJsonContext ctx;
    ListeningPeers readBack;
    ASSERT_TRUE(deserialize(&ctx, toJson(report), &readBack));
    EXPECT_EQ(report, readBack);
    EXPECT_FALSE(ctx.areSomeFieldsNotFound());
}

TEST(ListeningPeers, reads_leniently)
{
    {
        KwJsonContext ctx;
        ListeningPeers report;
        EXPECT_FALSE(deserialize(&ctx, QJsonValue(QStringLiteral("text")), &report));
        EXPECT_FALSE(deserialize(&ctx, QJsonValue(), &report));
    }
    {
        // A missing member leaves its field and marks the context.
        KwJsonContext ctx;
        ListeningPeers report;
        report.clients["kept"];
        ASSERT_TRUE(deserialize(&ctx, parse(R"({"systems":{}})"), &report));
        EXPECT_TRUE(ctx.areSomeFieldsNotFound());
        EXPECT_EQ(1U, report.clients.count("kept"));
    }
    {
        // A member of the wrong type does not fail the record; a map is cleared first.
        KwJsonContext ctx;
        ListeningPeers report;
        report.clients["dropped"];
        EXPECT_TRUE(deserialize(&ctx, parse(R"({"clients":[],"systems":"x"})"), &report));
        EXPECT_TRUE(report.clients.empty());
        EXPECT_TRUE(report.systems.empty());
    }
    {
        // A list keeps the elements read before the failing one; a text stays unchanged.
        KwJsonContext ctx;
        ListeningPeer peer;
        peer.connectionEndpoint = "before";
        // Both members are bad, a number for a text and a 7 within the list, yet the call
        // succeeds. "b:2" comes after the bad element and is not read.
        EXPECT_TRUE(deserialize(
            &ctx, parse(R"({"connectionEndpoint":5,"directTcpEndpoints":["a:1",7,"b:2"]})"), &peer));
        EXPECT_EQ(QStringLiteral("before"), peer.connectionEndpoint);
        EXPECT_EQ(std::vector<QString>{"a:1"}, peer.directTcpEndpoints);
    }
    {
        // An element of a map that is not an object stops the map there.
        KwJsonContext ctx;
        ListeningPeers report;
        EXPECT_TRUE(deserialize(
            &ctx, parse(R"({"clients":{"a":{"connectionEndpoint":"x"},"b":"bad","c":{}},"systems":{}})"), &report));
        // "a" is stored and "b" stops the map, so "c" is not reached although it is an object.
        ASSERT_EQ(1U, report.clients.size());
        EXPECT_EQ(QStringLiteral("x"), report.clients.at("a").connectionEndpoint);
        EXPECT_TRUE(ctx.areSomeFieldsNotFound()) << "tcpReverseEndpoints of a is missing";
    }
}

TEST(ListeningPeers, ids_become_text_up_to_the_first_nul)
{
    EXPECT_EQ(QStringLiteral("abc"), idToText(QByteArray("abc\0def", 7)));
    // The bytes c3 a9 are the UTF-8 form of U+00E9: two bytes become one character.
    EXPECT_EQ(QStringLiteral("\u00e9"), idToText(QByteArray("\xc3\xa9")));
}

} // namespace vela::hpm::data::test
