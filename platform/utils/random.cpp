/*
 * Draws random names, bytes and integers from the system's sources. Small byte requests are served
 * from a per-thread pool that is refilled as a whole, so they need no lock; larger ones bypass the
 * pool and leave it as it is. Names and integers do not use the pool but ask Qt's system generator
 * directly.
 */
#include "platform/utils/random.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include <QtCore/QRandomGenerator>

namespace vela::utils {

QByteArray generateRandomName(int length)
{
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Without the terminating null: 62 characters. bounded() excludes its limit, so the indexes
    // are 0 to 61.
    static constexpr int kAlphabetSize = sizeof(kAlphabet) - 1;

    if (length < 1)
        return QByteArray();
    QByteArray result(length, '\0');
    auto* generator = QRandomGenerator::system();
    for (int i = 0; i < length; ++i)
        result[i] = kAlphabet[generator->bounded(kAlphabetSize)];
    return result;
}

namespace {

/** Fills `size` bytes straight from the kernel; false when it cannot give them. */
bool fillFromKernel(unsigned char* out, std::size_t size)
{
    while (size > 0)
    {
        // getrandom() may give fewer bytes than asked or be interrupted by a signal, so the loop
        // carries on from where it got to.
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

/** From the kernel, or from Qt's system generator should getrandom fail. */
void fillSecurely(unsigned char* out, std::size_t size)
{
    if (fillFromKernel(out, size))
        return;
    auto* generator = QRandomGenerator::system();
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(generator->bounded(256));
}

struct RandomPool
{
    std::array<unsigned char, kSecureRandomPoolSize> bytes{};
    std::size_t used = kSecureRandomPoolSize; //< bytes given out; all at first
};

} // namespace

void secureRandomBytes(void* out, std::size_t size)
{
    auto* target = static_cast<unsigned char*>(out);
    // The limit is 128 bytes: a draw of 128 still uses the pool, one of 129 does not.
    if (size > kSecureRandomPoolSize / 4)
    {
        fillSecurely(target, size); //< large draws go straight to the kernel
        return;
    }
    thread_local RandomPool pool;
    while (size > 0)
    {
        if (pool.used == pool.bytes.size())
        {
            fillSecurely(pool.bytes.data(), pool.bytes.size());
            pool.used = 0;
        }
        // A draw may straddle a refill: with 500 bytes used, a draw of 20 takes the last 12,
        // refills, then takes 8.
        const std::size_t count = std::min(size, pool.bytes.size() - pool.used);
        unsigned char* const source = pool.bytes.data() + pool.used;
        std::memcpy(target, source, count);
        std::memset(source, 0, count); //< what was given out does not stay behind
        pool.used += count;
        target += count;
        size -= count;
    }
}

int randomInt(int min, int max)
{
    // uniform_int_distribution requires min <= max, so a reversed range gives min instead.
    if (max <= min)
        return min;
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(*QRandomGenerator::system());
}

} // namespace vela::utils
