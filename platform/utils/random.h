#pragma once

#include <cstddef>

#include <QtCore/QByteArray>

namespace vela::utils {

/**
 * `length` characters drawn uniformly from [0-9a-zA-Z] with the system's cryptographic random
 * source (good for keys and passwords). A length below 1 gives an empty text.
 */
QByteArray generateRandomName(int length);

/**
 * Fills `size` bytes from the kernel's cryptographic generator (getrandom), drawn
 * kSecureRandomPoolSize bytes at a time into a buffer of the calling thread: small draws made
 * often (a STUN transaction id for every request and indication) cost no system call each, and
 * no RDRAND instructions, which a hypervisor may trap. The buffer is never given out twice;
 * should getrandom fail, the bytes come from Qt's system generator.
 */
void secureRandomBytes(void* out, std::size_t size);

/** The size of secureRandomBytes()'s buffer per thread. */
constexpr std::size_t kSecureRandomPoolSize = 512;

/** A number drawn uniformly from [min, max] (both included; min <= max). */
int randomInt(int min, int max);

} // namespace vela::utils
