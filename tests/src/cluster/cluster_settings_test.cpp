#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "src/cluster/cluster_settings.h"

namespace vela::hpm::cluster::test {

namespace {

ClusterSettings read(std::map<QString, QString> values)
{
    return ClusterSettings::read(
        [&](const QString& key) { return values.count(key) ? values[key] : QString(); },
        "mediator-host", 3345);
}

} // namespace

TEST(ClusterSettings, defaults_run_a_single_instance)
{
    const ClusterSettings settings = read({});
    EXPECT_FALSE(settings.enabled());
    EXPECT_EQ("mediator-host:3345", settings.instanceId);
    EXPECT_EQ(std::chrono::seconds(30), settings.registrationTtl);
    EXPECT_EQ(std::chrono::seconds(10), settings.heartbeatPeriod());
    EXPECT_EQ(ClusterSettings::kDefaultMaxPendingOperations, settings.maxPendingOperations);
}

TEST(ClusterSettings, values_are_read_and_checked)
{
    const ClusterSettings settings = read({
        {"cluster/redisUrl", "redis://:secret@127.0.0.1:6379/15"},
        {"cluster/instanceId", "mediator-2"},
        {"cluster/registrationTtl", "2s"},
        {"cluster/maxPendingOperations", "50"},
        {"cluster/maxMessageBytes", "4096"},
    });
    ASSERT_TRUE(settings.enabled());
    EXPECT_EQ(15, settings.redisUrl->database);
    EXPECT_EQ("mediator-2", settings.instanceId);
    EXPECT_EQ(std::chrono::seconds(2), settings.registrationTtl);
    EXPECT_EQ(50u, settings.maxPendingOperations);
    EXPECT_EQ(4096u, settings.maxMessageBytes);

    const std::map<QString, QString> refused[] = {
        {{"cluster/redisUrl", "http://:secret@host"}},
        {{"cluster/registrationTtl", "999ms"}},
        {{"cluster/registrationTtl", "soon"}},
        {{"cluster/instanceId", "two words"}},
        {{"cluster/instanceId", QString(ClusterSettings::kMaxInstanceIdLength + 1, 'x')}},
        {{"cluster/maxPendingOperations", "0"}},
        {{"cluster/maxMessageBytes", "-1"}},
    };
    for (const auto& values: refused)
    {
        try
        {
            read(values);
            ADD_FAILURE() << values.begin()->first.toStdString() << " accepted";
        }
        catch (const std::runtime_error& error)
        {
            const std::string text = error.what();
            EXPECT_NE(std::string::npos, text.find(values.begin()->first.toStdString())) << text;
            EXPECT_EQ(std::string::npos, text.find("secret")) << text;
        }
    }
}

} // namespace vela::hpm::cluster::test
