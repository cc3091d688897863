#pragma once

// Consistency checks for broken invariants. A failed check logs
//   ASSERTION FAILED: <file>:<line> (<condition>) <text>
// at error level and execution goes on; the process is never stopped by it.
//
//   VELA_ASSERT(m_dataToParse.isEmpty());
//   VELA_ASSERT(result, "Could not register one of processors");

#include <cstddef>

#include <QtCore/QString>

namespace vela::utils {

/** Logs one failed check. Returns false, so that it can be used in conditions. */
bool assertionFailed(const char* file, int line, const char* condition, const QString& text = QString());
bool assertionFailed(const QString& file, int line, const QString& condition, const QString& text);

/** Number of failed checks since the start of the process (tests read it). */
std::size_t assertionFailureCount();

} // namespace vela::utils

#define VELA_ASSERT_1(condition) \
    ((condition) ? true : ::vela::utils::assertionFailed(__FILE__, __LINE__, #condition))
#define VELA_ASSERT_2(condition, text) \
    ((condition) ? true : ::vela::utils::assertionFailed(__FILE__, __LINE__, #condition, (text)))
#define VELA_ASSERT_PICK(_1, _2, NAME, ...) NAME

/** VELA_ASSERT(condition) or VELA_ASSERT(condition, text); evaluates to the condition. */
#define VELA_ASSERT(...) VELA_ASSERT_PICK(__VA_ARGS__, VELA_ASSERT_2, VELA_ASSERT_1, unused)(__VA_ARGS__)
