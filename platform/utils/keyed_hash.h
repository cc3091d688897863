#pragma once

#include <cstddef>
#include <cstdint>

namespace vela::utils {

/** A 128-bit SipHash key. */
struct SipHashKey
{
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

/** SipHash-2-4 of `size` bytes at `data` under `key`. */
std::uint64_t sipHash24(const SipHashKey& key, const void* data, std::size_t size);

/**
 * SipHash-2-4 under a key drawn from the kernel's generator once per process: for hash tables
 * keyed by what peers choose, whose entries a peer could otherwise pile into one bucket with
 * keys that collide under a hash that is known (Qt's and the standard library's are).
 */
std::uint64_t keyedHash(const void* data, std::size_t size);

} // namespace vela::utils
