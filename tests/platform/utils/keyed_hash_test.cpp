#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include "platform/utils/keyed_hash.h"

namespace vela::utils::test {

TEST(KeyedHash, sip_hash_gives_the_reference_vectors)
{
    // The reference vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. (length - 1).
    const SipHashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    std::vector<unsigned char> message;
    for (unsigned char i = 0; i < 64; ++i)
        message.push_back(i);
    const struct { std::size_t length; std::uint64_t hash; } vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const auto& vector: vectors)
        EXPECT_EQ(vector.hash, sipHash24(key, message.data(), vector.length)) << "length " << vector.length;
}

TEST(KeyedHash, the_process_key_is_not_zero_and_distinguishes_short_keys)
{
    const SipHashKey zero;
    const unsigned char bytes[] = {'s', 'e', 's', 's', 'i', 'o', 'n'};
    EXPECT_NE(sipHash24(zero, bytes, sizeof(bytes)), keyedHash(bytes, sizeof(bytes)));
    EXPECT_EQ(keyedHash(bytes, sizeof(bytes)), keyedHash(bytes, sizeof(bytes)));
    std::set<std::uint64_t> hashes;
    for (std::size_t length = 0; length <= sizeof(bytes); ++length)
        hashes.insert(keyedHash(bytes, length));
    EXPECT_EQ(sizeof(bytes) + 1, hashes.size());
}

TEST(KeyedHash, ids_that_collide_under_qt_hash_spread)
{
    // "Aa" and "BB" weigh the same under Qt's byte-array hash (31 * h + byte): any sequence of
    // them is an id with the same hash, 2^n ids of n pairs. A peer could choose such ids.
    std::vector<QByteArray> ids{QByteArray()};
    for (int pair = 0; pair < 10; ++pair)
    {
        std::vector<QByteArray> longer;
        for (const QByteArray& id: ids)
        {
            longer.push_back(id + "Aa");
            longer.push_back(id + "BB");
        }
        ids.swap(longer);
    }
    std::set<uint> qtHashes;
    std::set<std::uint64_t> buckets;
    for (const QByteArray& id: ids)
    {
        qtHashes.insert(qHash(id));
        buckets.insert(keyedHash(id.constData(), static_cast<std::size_t>(id.size())) % 4099);
    }
    EXPECT_EQ(1u, qtHashes.size());
    EXPECT_GT(buckets.size(), ids.size() / 2) << "of " << ids.size() << " ids in 4099 buckets";
}

} // namespace vela::utils::test
