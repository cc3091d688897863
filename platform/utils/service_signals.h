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
// The handlers only count and write one byte to a pipe (async-signal-safe); the service's main
// loop polls the pipe and acts on its own thread.

/**
 * Installs the handlers (the first of nested calls does; each call is undone by restore()).
 * False when the pipe cannot be made (the failure is logged); signals then keep their old handling.
 */
bool install();
void restore();

/**
 * install() blocks the termination and reload signals on the calling thread, so that every
 * thread started after it (I/O threads, database workers) inherits them blocked and they reach
 * only the thread that waits for them: that thread calls this once it is ready to handle them
 * (signals sent meanwhile are then delivered). restore() gives the calling thread its earlier mask.
 */
void acceptOnThisThread();

/** The end of the pipe to poll for POLLIN; -1 when there is none. */
int wakeUpFd();

/** Empties the pipe (after a wake-up), so that the next poll waits again. */
void drainWakeUps();

/** Termination signals received since the process started. */
std::uint64_t terminationCount();

/** SIGHUPs received since the process started. */
std::uint64_t reloadCount();

} // namespace vela::utils::service_signals
