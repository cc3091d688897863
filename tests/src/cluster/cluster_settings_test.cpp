/*
 * Checks how cluster settings are read from key/value text, with a map standing in for the
 * configuration source. The helper passes a lookup and a refusal callback to
 * ClusterSettings::read, and hands back the settings together with what was refused. One test
 * takes an empty map to pin the defaults. The other reads a full set of good values, then feeds
 * bad ones in singly to see that each is reported once and leaves the defaults in place.
 */
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include "src/cluster/cluster_settings.h"

namespace vela::hpm::cluster::test {

namespace {

struct Read
{
    ClusterSettings settings;
    std::vector<QStringList> refused; //< key, text, reason
};

// The map is taken by value because operator[] needs a mutable one. A key that is not in it yields
// a null QString, which is how an unset key looks to the reader.
Read read(std::map<QString, QString> values)
{
    Read result;
    result.settings = ClusterSettings::read(
        [&](const QString& key) { return values.count(key) ? values[key] : QString(); },
        "mediator-host", 3345,
        [&](const QString& key, const QString& text, const QString& reason)
        { result.refused.push_back({key, text, reason}); });
    return result;
}

} // namespace

TEST(ClusterSettings, defaults_run_a_single_instance)
{
    const Read result = read({});
    EXPECT_TRUE(result.refused.empty());
    const ClusterSettings& settings = result.settings;
    EXPECT_FALSE(settings.enabled());
    EXPECT_EQ("mediator-host:3345", settings.instanceId);
    EXPECT_EQ(std::chrono::seconds(30), settings.registrationTtl);
    // A registration of 30 s is renewed every 10 s, so it outlives a missed heartbeat.
    EXPECT_EQ(std::chrono::seconds(10), settings.heartbeatPeriod());
    EXPECT_EQ(ClusterSettings::kDefaultMaxPendingOperations, settings.maxPendingOperations);

    // The default id names the port that was bound; a configured id stays as it is.
    EXPECT_EQ("mediator-host:41234", settings.withBoundStunPort(41234).instanceId);
    EXPECT_EQ("mediator-2",
        read({{"cluster/instanceId", "mediator-2"}}).settings.withBoundStunPort(41234).instanceId);
    // A refused id counts as not configured: the default takes its place and still follows the
    // bound port.
    EXPECT_EQ("mediator-host:41234",
        read({{"cluster/instanceId", "two words"}}).settings.withBoundStunPort(41234).instanceId);
}

TEST(ClusterSettings, values_are_read_and_checked)
{
    const Read result = read({
        {"cluster/redisUrl", "redis://:secret@127.0.0.1:6379/15"},
        {"cluster/instanceId", "mediator-2"},
        {"cluster/registrationTtl", "2s"},
        {"cluster/maxPendingOperations", "50"},
        {"cluster/maxMessageBytes", "4096"},
        {"cluster/maxRemoteClientBinds", "7"},
    });
    EXPECT_TRUE(result.refused.empty());
    const ClusterSettings& settings = result.settings;
    // Has to be an ASSERT, since redisUrl is dereferenced right below.
    ASSERT_TRUE(settings.enabled());
    EXPECT_EQ(15, settings.redisUrl->database);
    EXPECT_EQ("secret", settings.redisUrl->password);
    EXPECT_EQ("mediator-2", settings.instanceId);
    EXPECT_EQ(std::chrono::seconds(2), settings.registrationTtl);
    EXPECT_EQ(50u, settings.maxPendingOperations);
    EXPECT_EQ(4096u, settings.maxMessageBytes);
    EXPECT_EQ(7u, settings.maxRemoteClientBinds);

    struct Case
    {
        QString key;
        QString text;
        QString logged; //< the value as the refusal shows it
    };
    // The URL is logged as *** because it can carry a password. An id one character over the limit
    // is logged cut to the limit.
    const std::vector<Case> refused{
        {"cluster/redisUrl", "http://:secret@host", "***"},
        {"cluster/registrationTtl", "999ms", "999ms"},
        {"cluster/registrationTtl", "soon", "soon"},
        {"cluster/instanceId", "two words", "two words"},
        {"cluster/instanceId", QString(ClusterSettings::kMaxInstanceIdLength + 1, 'x'),
            QString(ClusterSettings::kMaxInstanceIdLength, 'x')},
        {"cluster/maxPendingOperations", "0", "0"},
        {"cluster/maxMessageBytes", "-1", "-1"},
        {"cluster/maxRemoteClientBinds", "none", "none"},
    };
    for (const Case& c: refused)
    {
        // One key per read, so the single refusal can only come from this row.
        const Read bad = read({{c.key, c.text}});
        ASSERT_EQ(1u, bad.refused.size()) << c.key.toStdString();
        EXPECT_EQ(c.key, bad.refused[0][0]);
        EXPECT_EQ(c.logged, bad.refused[0][1]);
        EXPECT_FALSE(bad.refused[0][2].contains("secret"));
        // The key keeps its default.
        EXPECT_FALSE(bad.settings.enabled());
        EXPECT_EQ("mediator-host:3345", bad.settings.instanceId);
        EXPECT_EQ(ClusterSettings::kDefaultRegistrationTtl, bad.settings.registrationTtl);
    }
}

} // namespace vela::hpm::cluster::test
