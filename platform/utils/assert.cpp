/*
 * Adds each failed check to a process-wide atomic counter, logs it and returns false, which
 * becomes the value of the VELA_ASSERT expression.
 */
#include "assert.h"

#include <atomic>

#include "platform/utils/log/log.h"

namespace vela::utils {

namespace {

std::atomic<std::size_t> g_failureCount{0};

} // namespace

bool assertionFailed(const QString& file, int line, const QString& condition, const QString& text)
{
    ++g_failureCount;
    // All four texts go into one arg() call, so a condition such as n %2 == 0 is not taken for a
    // marker.
    log::logForced(
        log::Level::error, log::Tag::main(),
        QStringLiteral("ASSERTION FAILED: %1:%2 (%3) %4").arg(file, QString::number(line), condition, text));
    return false;
}

bool assertionFailed(const char* file, int line, const char* condition, const QString& text)
{
    return assertionFailed(QString::fromUtf8(file), line, QString::fromUtf8(condition), text);
}

std::size_t assertionFailureCount()
{
    return g_failureCount.load();
}

} // namespace vela::utils
