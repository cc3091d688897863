#include "platform/utils/uuid.h"
#include "platform/utils/random.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utils/app_info.h"
#include "platform/utils/current_process.h"

namespace vela::utils::test {

TEST(KwUuid, text_forms)
{
    const KwUuid uuid = KwUuid::createUuid();
    ASSERT_FALSE(uuid.isNull());
    const QString simple = uuid.toSimpleString();
    // 32 hex digits and 4 hyphens. The braces belong only to the form of toString(), and both
    // forms can be read back.
    EXPECT_EQ(36, simple.size());
    EXPECT_FALSE(simple.contains('{'));
    EXPECT_EQ("{" + simple + "}", uuid.toString());
    EXPECT_EQ(simple.toLatin1(), uuid.toSimpleByteArray());
    EXPECT_EQ(uuid, KwUuid::fromString(simple));
    EXPECT_EQ(uuid, KwUuid::fromString(uuid.toByteArray()));
    // Unreadable text gives a null id, so a caller has to check isNull().
    EXPECT_TRUE(KwUuid::fromString(QStringLiteral("not a uuid")).isNull());
    EXPECT_TRUE(KwUuid().isNull());
    EXPECT_NE(uuid, KwUuid::createUuid());
}

TEST(Random, names_and_numbers)
{
    std::set<QByteArray> names;
    for (int i = 0; i < 50; ++i)
    {
        const QByteArray name = generateRandomName(16);
        ASSERT_EQ(16, name.size());
        for (const char c: name)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
        names.insert(name);
    }
    // Equal names among 50 of this length would mean a poor generator, not bad luck.
    EXPECT_EQ(50u, names.size());
    EXPECT_TRUE(generateRandomName(0).isEmpty());

    for (int i = 0; i < 100; ++i)
    {
        // Both ends belong to the range, so equal ends leave a single possible value.
        const int value = randomInt(5000, 5002);
        EXPECT_TRUE(value >= 5000 && value <= 5002) << value;
    }
    EXPECT_EQ(3, randomInt(3, 3));
}

TEST(Random, secure_bytes_are_never_given_out_twice)
{
    // Draws of every size around the per-thread buffer's: small ones from the buffer (some across
    // its refills), larger ones straight from the kernel. Every 12-byte piece of what all of them
    // gave, on two threads, is distinct: a byte handed out twice, or a buffer shared by threads
    // or refilled with the same bytes, shows as a repeat.
    const std::vector<std::size_t> sizes = {
        1, 7, 12, kSecureRandomPoolSize / 4, kSecureRandomPoolSize / 4 + 1, kSecureRandomPoolSize, 5000};
    constexpr int kRounds = 60;
    const auto draw =
        [&sizes]()
        {
            QByteArray all;
            for (int round = 0; round < kRounds; ++round)
            {
                for (const std::size_t size: sizes)
                {
                    QByteArray bytes(static_cast<int>(size), '\0');
                    secureRandomBytes(bytes.data(), size);
                    all += bytes;
                }
            }
            return all;
        };
    QByteArray other;
    std::thread thread([&other, &draw]() { other = draw(); });
    const QByteArray mine = draw();
    thread.join();

    std::set<QByteArray> pieces;
    for (const QByteArray* bytes: {&mine, const_cast<const QByteArray*>(&other)})
    {
        for (int at = 0; at + 12 <= bytes->size(); at += 12)
            EXPECT_TRUE(pieces.insert(bytes->mid(at, 12)).second) << "a repeat at byte " << at;
    }
    EXPECT_GT(pieces.size(), 1000u);
}

TEST(CurrentProcess, change_user)
{
    EXPECT_TRUE(CurrentProcess::changeUser(QString())); //< nothing to do
    // An unknown user is reported through the result, whereas an empty name counts as success.
    EXPECT_FALSE(CurrentProcess::changeUser("no-such-user-on-this-host-x9"));
    EXPECT_EQ("Orvane", AppInfo::organizationNameForSettings());
    EXPECT_EQ("orvane", AppInfo::linuxOrganizationName());
}

} // namespace vela::utils::test
