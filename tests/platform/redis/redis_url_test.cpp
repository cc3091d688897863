#include <gtest/gtest.h>

#include "platform/redis/redis_url.h"

namespace vela::redis::test {

TEST(RedisUrl, reads_every_form_and_refuses_what_is_not_a_redis_address)
{
    struct Case
    {
        const char* text;
        bool valid;
        const char* host;
        int port;
        const char* socket;
        const char* user;
        const char* password;
        int database;
    };
    const Case cases[] = {
        {"redis://127.0.0.1", true, "127.0.0.1", 6379, "", "", "", 0},
        {"redis://127.0.0.1:6380/3", true, "127.0.0.1", 6380, "", "", "", 3},
        {"redis://:secret@localhost/1", true, "localhost", 6379, "", "", "secret", 1},
        {"redis://mediator:p%40ss%3Aword@[::1]:7000", true, "::1", 7000, "", "mediator", "p@ss:word", 0},
        {"unix:///run/redis/redis.sock", true, "", 6379, "/run/redis/redis.sock", "", "", 0},
        {"unix://:pw@/tmp/r.sock?db=2", true, "", 6379, "/tmp/r.sock", "", "pw", 2},
        {"http://127.0.0.1:6379", false, "", 0, "", "", "", 0},
        {"redis://", false, "", 0, "", "", "", 0},
        {"redis://127.0.0.1:0", false, "", 0, "", "", "", 0},
        {"redis://127.0.0.1/abc", false, "", 0, "", "", "", 0},
        {"redis://127.0.0.1/-1", false, "", 0, "", "", "", 0},
        {"unix://relative/path", false, "", 0, "", "", "", 0},
        {"unix:///tmp/r.sock?database=2", false, "", 0, "", "", "", 0},
        {"", false, "", 0, "", "", "", 0},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.text);
        QString error;
        const auto url = RedisUrl::parse(c.text, &error);
        ASSERT_EQ(c.valid, url.has_value()) << error.toStdString();
        if (!url)
        {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(QString(c.host), url->host);
        EXPECT_EQ(c.port, url->port);
        EXPECT_EQ(QString(c.socket), url->unixSocketPath);
        EXPECT_EQ(QByteArray(c.user), url->user);
        EXPECT_EQ(QByteArray(c.password), url->password);
        EXPECT_EQ(c.database, url->database);
    }
}

TEST(RedisUrl, the_loggable_form_never_shows_the_password)
{
    QString error;
    const auto tcp = RedisUrl::parse("redis://mediator:topsecret@10.0.0.5:6380/4", &error);
    ASSERT_TRUE(tcp);
    EXPECT_EQ("redis://mediator:***@10.0.0.5:6380/4", tcp->toLoggableString());
    const auto unix = RedisUrl::parse("unix://:topsecret@/tmp/r.sock", &error);
    ASSERT_TRUE(unix);
    EXPECT_EQ("unix://:***@/tmp/r.sock?db=0", unix->toLoggableString());
    EXPECT_FALSE(unix->toLoggableString().contains("topsecret"));
}

} // namespace vela::redis::test
