#include "service_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/utils/log/log.h"

namespace vela::utils::service_signals {

namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "signal counters must be lock-free");

int g_pipe[2] = {-1, -1};
int g_signalFd = -1;
std::atomic<std::uint64_t> g_terminations{0};
std::atomic<std::uint64_t> g_reloads{0};

std::mutex g_mutex;
int g_users = 0;
struct sigaction g_previousInt;
struct sigaction g_previousTerm;
struct sigaction g_previousHup;
struct sigaction g_previousPipe;
sigset_t g_previousMask; //< of the thread that installed the handlers

/** The signals handled here (SIGPIPE is ignored, never handled). */
sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void wakeUp()
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
}

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    if (g_terminations.fetch_add(1) > 0)
    {
        // The second request: no more waiting for a clean stop.
        ::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
    }
    wakeUp();
    errno = savedErrno;
}

extern "C" void onReloadSignal(int /*signalNumber*/)
{
    const int savedErrno = errno;
    g_reloads.fetch_add(1);
    wakeUp();
    errno = savedErrno;
}

void setHandler(int signalNumber, void (*handler)(int), struct sigaction* previous)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, previous);
}

} // namespace

bool install()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_users > 0)
    {
        ++g_users;
        return true;
    }

    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        VELA_ERROR(log::Tag::main(), "Cannot create the signal pipe: %1", std::strerror(errno));
        return false;
    }
    ++g_users;

    setHandler(SIGINT, &onTerminationSignal, &g_previousInt);
    setHandler(SIGTERM, &onTerminationSignal, &g_previousTerm);
    setHandler(SIGHUP, &onReloadSignal, &g_previousHup);
    setHandler(SIGPIPE, SIG_IGN, &g_previousPipe);
    const sigset_t handled = handledSignals();
    ::pthread_sigmask(SIG_BLOCK, &handled, &g_previousMask);
    if (g_signalFd < 0)
    {
        g_signalFd = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
        if (g_signalFd < 0)
            VELA_WARNING(log::Tag::main(), "Cannot create the signalfd: %1", std::strerror(errno));
    }
    return true;
}

int signalFd()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_signalFd;
}

void takeQueued()
{
    const int fd = signalFd();
    if (fd < 0)
        return;
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
    {
        const int signalNumber = static_cast<int>(info.ssi_signo);
        if (signalNumber == SIGHUP)
        {
            g_reloads.fetch_add(1);
            continue;
        }
        if (g_terminations.fetch_add(1) > 0)
        {
            // The second request: no more waiting for a clean stop.
            ::signal(signalNumber, SIG_DFL);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, signalNumber);
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            ::raise(signalNumber);
        }
    }
}

void acceptOnThisThread()
{
    const sigset_t handled = handledSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

void restore()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_users == 0 || --g_users > 0)
        return;
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGHUP, &g_previousHup, nullptr);
    ::sigaction(SIGPIPE, &g_previousPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &g_previousMask, nullptr);
}

int wakeUpFd()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_pipe[0];
}

void drainWakeUps()
{
    const int fd = wakeUpFd();
    if (fd < 0)
        return;
    char buffer[64];
    while (::read(fd, buffer, sizeof(buffer)) > 0)
    {
    }
}

std::uint64_t terminationCount()
{
    return g_terminations.load();
}

std::uint64_t reloadCount()
{
    return g_reloads.load();
}

} // namespace vela::utils::service_signals
