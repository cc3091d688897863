/*
 * Checks how ConnectionOptions takes its values from settings, writes itself as text and builds
 * the path of the SQLite file. The loading tests start from the same preset options, fill a
 * KwSettings and call loadFromSettings, so a value that was read can be told from one that was
 * left alone. Driver names are checked twice: directly through driverTypeFromString, and as one of
 * the loaded keys.
 */
#include <gtest/gtest.h>

#include "platform/utils/db/connection_options.h"
#include "platform/utils/kw_settings.h"
#include "tests/support/log_capture.h"

namespace vela::utils::db::test {

namespace {

// Returns a new object on each call, so a test can load into one and compare it with another that
// was never loaded.
ConnectionOptions defaultsAsTheServiceSetsThem()
{
    ConnectionOptions options;
    options.driverType = RdbmsDriverType::sqlite;
    options.dbName = "mediator_statistics.sqlite";
    return options;
}

} // namespace

TEST(ConnectionOptions, absent_keys_keep_the_values_set_before_loading)
{
    KwSettings settings;
    ConnectionOptions options = defaultsAsTheServiceSetsThem();
    options.loadFromSettings(settings);

    // Both sides come from the same helper, so equality alone would not show which values they
    // hold; the checks after it pin those.
    EXPECT_EQ(defaultsAsTheServiceSetsThem(), options);
    EXPECT_EQ(RdbmsDriverType::sqlite, options.driverType);
    EXPECT_EQ("mediator_statistics.sqlite", options.dbName);
    EXPECT_EQ(ConnectionOptions::kDefaultMaxConnectionCount, options.maxConnectionCount);
}

TEST(ConnectionOptions, every_key_is_read)
{
    KwSettings settings;
    // Driver and name differ from the preset ones, so a skipped key would show. Numbers are stored
    // as text: "6432" has to arrive as the integer 6432.
    settings.setValue("db/driverName", "QPSQL");
    settings.setValue("db/name", "stats");
    settings.setValue("db/hostName", "db.example.org");
    settings.setValue("db/port", "6432");
    settings.setValue("db/userName", "mediator");
    settings.setValue("db/password", "s3cret-Pa55");
    settings.setValue("db/connectOptions", "connect_timeout=3");
    settings.setValue("db/maxConnections", "4");

    ConnectionOptions options = defaultsAsTheServiceSetsThem();
    options.loadFromSettings(settings);

    EXPECT_EQ(RdbmsDriverType::postgresql, options.driverType);
    EXPECT_EQ("stats", options.dbName);
    EXPECT_EQ("db.example.org", options.hostName);
    EXPECT_EQ(6432, options.port);
    EXPECT_EQ("mediator", options.userName);
    EXPECT_EQ("s3cret-Pa55", options.password);
    EXPECT_EQ("connect_timeout=3", options.connectOptions);
    EXPECT_EQ(4, options.maxConnectionCount);
}

TEST(ConnectionOptions, driver_names_numbers_and_unreadable_values)
{
    // Qt driver names, plain names and numbers are all accepted, in either letter case. Other
    // text, the empty one included, gives unknown and not an error.
    const struct { const char* text; RdbmsDriverType type; } cases[] = {
        {"QSQLITE", RdbmsDriverType::sqlite}, {"sqlite", RdbmsDriverType::sqlite}, {"1", RdbmsDriverType::sqlite},
        {"qpsql", RdbmsDriverType::postgresql}, {"PostgreSQL", RdbmsDriverType::postgresql},
        {"2", RdbmsDriverType::postgresql}, {"QMYSQL", RdbmsDriverType::unknown}, {"", RdbmsDriverType::unknown},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.type, driverTypeFromString(c.text)) << c.text;

    vela::test::LogCapture capture(log::Level::warning);
    KwSettings settings;
    settings.setValue("db/driverName", "QMYSQL");
    // 70000 is above 65535, the highest TCP port, and "many" is no number, so both must be
    // refused.
    settings.setValue("db/port", "70000");
    settings.setValue("db/maxConnections", "many");
    ConnectionOptions options = defaultsAsTheServiceSetsThem();
    // A port set beforehand shows that a refused value leaves the earlier one in place.
    options.port = 5432;
    options.loadFromSettings(settings);

    // On its own "QMYSQL" parses to unknown, but loading must not let that replace the preset
    // driver.
    EXPECT_EQ(RdbmsDriverType::sqlite, options.driverType);
    EXPECT_EQ(5432, options.port);
    EXPECT_EQ(ConnectionOptions::kDefaultMaxConnectionCount, options.maxConnectionCount);
    EXPECT_TRUE(capture.contains("db/driverName"));
    EXPECT_TRUE(capture.contains("db/port"));
    EXPECT_TRUE(capture.contains("db/maxConnections"));
}

TEST(ConnectionOptions, text_form_never_carries_the_password)
{
    ConnectionOptions options;
    options.driverType = RdbmsDriverType::postgresql;
    options.dbName = "stats";
    options.userName = "mediator";
    options.password = "s3cret-Pa55";
    options.port = 5432;

    const QString text = options.toString();
    EXPECT_FALSE(text.contains("s3cret-Pa55")) << text.toStdString();
    EXPECT_TRUE(text.contains("stats"));
    EXPECT_TRUE(text.contains("mediator"));
    EXPECT_TRUE(text.contains("5432"));
}

TEST(ConnectionOptions, sqlite_file_lives_in_the_data_directory_unless_absolute)
{
    ConnectionOptions options = defaultsAsTheServiceSetsThem();
    EXPECT_EQ("mediator_statistics.sqlite", options.sqliteFilePath());

    options.dataDirectory = "/var/lib/mediator";
    EXPECT_EQ("/var/lib/mediator/mediator_statistics.sqlite", options.sqliteFilePath());

    // The data directory is still set here, so this shows that an absolute name wins and is not
    // joined to it.
    options.dbName = "/srv/stats/db.sqlite";
    EXPECT_EQ("/srv/stats/db.sqlite", options.sqliteFilePath());
}

} // namespace vela::utils::db::test
