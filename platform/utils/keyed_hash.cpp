/*
 * Mixes the input into four 64-bit words, eight bytes at a time, and folds them into one result.
 * keyedHash() does this under a key made on its first call, so its values agree within one process
 * but not between runs and must not be stored or sent.
 */
#include "platform/utils/keyed_hash.h"

#include "platform/utils/random.h"

namespace vela::utils {

namespace {

constexpr std::uint64_t rotateLeft(std::uint64_t value, int bits)
{
    // `bits` must be 1 to 63: for 0 the right shift would be by 64, which is undefined.
    return (value << bits) | (value >> (64 - bits));
}

struct SipState
{
    std::uint64_t v0;
    std::uint64_t v1;
    std::uint64_t v2;
    std::uint64_t v3;

    void round()
    {
        v0 += v1; v1 = rotateLeft(v1, 13); v1 ^= v0; v0 = rotateLeft(v0, 32);
        v2 += v3; v3 = rotateLeft(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotateLeft(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotateLeft(v1, 17); v1 ^= v2; v2 = rotateLeft(v2, 32);
    }

    void compress(std::uint64_t word)
    {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

/** Eight bytes as a little-endian word, whatever the machine's order. */
std::uint64_t readLittleEndian(const unsigned char* bytes, std::size_t count)
{
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i)
        word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return word;
}

SipHashKey processKey()
{
    SipHashKey key;
    secureRandomBytes(&key, sizeof(key));
    return key;
}

} // namespace

std::uint64_t sipHash24(const SipHashKey& key, const void* data, std::size_t size)
{
    SipState state{
        key.k0 ^ 0x736f6d6570736575ULL,
        key.k1 ^ 0x646f72616e646f6dULL,
        key.k0 ^ 0x6c7967656e657261ULL,
        key.k1 ^ 0x7465646279746573ULL};
    const auto* bytes = static_cast<const unsigned char*>(data);
    // For 13 bytes `whole` is 8: one word is compressed here, and the other 5 bytes go into the
    // last word, below the size.
    const std::size_t whole = size - size % 8;
    for (std::size_t offset = 0; offset < whole; offset += 8)
        state.compress(readLittleEndian(bytes + offset, 8));
    // The size's low byte takes the top byte, which at most 7 remaining bytes leave free; inputs
    // differing only in trailing zeros thus get different last words.
    const std::uint64_t last =
        (static_cast<std::uint64_t>(size & 0xff) << 56) | readLittleEndian(bytes + whole, size % 8);
    state.compress(last);
    state.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t keyedHash(const void* data, std::size_t size)
{
    // A local static is initialized once even when several threads make the first call together.
    static const SipHashKey key = processKey();
    return sipHash24(key, data, size);
}

} // namespace vela::utils
