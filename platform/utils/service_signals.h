#pragma once

#include <cstdint>

namespace vela::utils::service_signals {

// The signals a service answers to:
//
// - SIGTERM and SIGINT ask it to stop. The first one is noted; a second one (of either kind)
//   ends the process at once, killed by that signal, without any clean-up.
// - SIGHUP asks it to reload (reopen its log file, re-read its log levels, refresh what it
//   fetches from elsewhere). Any number may come.
// - SIGPIPE is ignored: a peer that closes a socket never ends the process.
//
// While the service's main loop runs, the signals are blocked on every thread and taken from a
// signalfd that the loop polls (takeQueued()): no handler runs, so none can be held back on a
// thread that never returns to user code (as ThreadSanitizer holds them). Outside that loop
// (start-up, the drain after a stop) they reach handlers, which only count and write one byte
// to a pipe (async-signal-safe).

/**
 * Installs the handlers (the first of nested calls does; each call is undone by restore()).
 * False when the pipe cannot be made (the failure is logged); signals then keep their old handling.
 */
bool install();
void restore();

/**
 * install() blocks the termination and reload signals on the calling thread, so that every
 * thread started after it (I/O threads, database workers) inherits them blocked. The main loop
 * takes them from signalFd(); once it has ended, its thread calls this so that the handlers take
 * the signals that follow (a second termination during the drain). restore() gives the calling
 * thread its earlier mask.
 */
void acceptOnThisThread();

/** The signalfd of the handled signals, to poll for POLLIN; -1 when there is none. */
int signalFd();

/**
 * Takes every signal queued on signalFd() and counts it as the handlers would; a termination
 * after an earlier one ends the process at once, killed by that signal. Call on the thread that
 * polls it.
 */
void takeQueued();

/** The end of the pipe to poll for POLLIN; -1 when there is none. */
int wakeUpFd();

/** Empties the pipe (after a wake-up), so that the next poll waits again. */
void drainWakeUps();

/** Termination signals received since the process started. */
std::uint64_t terminationCount();

/** SIGHUPs received since the process started. */
std::uint64_t reloadCount();

} // namespace vela::utils::service_signals
