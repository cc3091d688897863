/*
 * Draws random texts and numbers from the system generator.
 */
#include "platform/utils/random.h"

#include <random>

#include <QtCore/QRandomGenerator>

namespace vela::utils {

QByteArray generateRandomName(int length)
{
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Without the terminating zero of the literal: 62 characters, so the index runs from 0 to 61.
    static constexpr int kAlphabetSize = sizeof(kAlphabet) - 1;

    if (length < 1)
        return QByteArray();
    QByteArray result(length, '\0');
    auto* generator = QRandomGenerator::system();
    for (int i = 0; i < length; ++i)
        result[i] = kAlphabet[generator->bounded(kAlphabetSize)];
    return result;
}

int randomInt(int min, int max)
{
    // The distribution requires min <= max; a reversed range gives min.
    if (max <= min)
        return min;
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(*QRandomGenerator::system());
}

} // namespace vela::utils
