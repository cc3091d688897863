#pragma once

#include <QtCore/QByteArray>

namespace vela::utils {

/**
 * `length` characters drawn uniformly from [0-9a-zA-Z] with the system's cryptographic random
 * source (good for keys and passwords). A length below 1 gives an empty text.
 */
QByteArray generateRandomName(int length);

/** A number drawn uniformly from [min, max] (both included; min <= max). */
int randomInt(int min, int max);

} // namespace vela::utils
