#include "StopSignals.h"

#include <Poco/Error.h>
#include <algorithm>
#include <iostream>
#include <iterator>

#ifdef _WIN32

#include <thread>
#include <windows.h>

namespace
{

// The handler gets no argument to find an object by: the two events are the process's own.
HANDLE stopRequested = nullptr;
HANDLE stopDone = nullptr;

// Windows itself ends the process a few seconds after a close; this only bounds the wait when
// main never gets there.
constexpr DWORD STOP_DONE_WAIT_MS = 10000;

void sayFailure(const std::string& what)
{
    std::cerr << what << ": " << Poco::Error::getMessage(Poco::Error::last()) << std::endl;
}

BOOL WINAPI onConsoleEvent(DWORD type)
{
    const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (!closing && type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    if (!SetEvent(stopRequested))
    {
        // Nothing would stop the server: let the next handler, Windows' own, end the process.
        sayFailure("Cannot pass the stop on");
        return FALSE;
    }
    // Returning after a close lets Windows end the process at once: wait until main has said
    // it stopped.
    if (closing && WaitForSingleObject(stopDone, STOP_DONE_WAIT_MS) == WAIT_FAILED)
        sayFailure("Cannot wait for the stop");
    return TRUE;
}

} // namespace

StopSignals::StopSignals()
{
    stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopRequested || !stopDone)
        sayFailure("Cannot create the stop events");
    else if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE))
        sayFailure("Cannot take Ctrl-C and the console's close");
}

bool StopSignals::wait(std::chrono::seconds limit)
{
    static bool failed = false;
    if (stopRequested && !failed)
    {
        const DWORD result = WaitForSingleObject(
            stopRequested,
            static_cast<DWORD>(std::min<std::chrono::seconds::rep>(limit.count(), 86400) * 1000));
        if (result == WAIT_OBJECT_0)
            return true;
        if (result == WAIT_TIMEOUT)
            return false;
        failed = true;
        sayFailure("Cannot wait for a stop");
    }
    // Said once already: the server runs on until the process is ended another way.
    std::this_thread::sleep_for(limit);
    return false;
}

void StopSignals::stopped()
{
    if (stopDone && !SetEvent(stopDone))
        sayFailure("Cannot release the console's close");
}

#else

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace
{

// The handler gets no argument to find an object by: the pipe's writing end is the process's own.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

// SIGHUP asks for the bots' keys to be read again, as systemd's reload sends it.
const int TAKEN[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char STOP = 1;
constexpr char RELOAD = 2;

// Only write(2) here: it is safe in a handler. A full pipe already holds a stop.
extern "C" void onStopSignal(int number)
{
    const int saved = errno;
    const char byte = number == SIGHUP ? RELOAD : STOP;
    if (::write(wakeFd.load(std::memory_order_relaxed), &byte, 1) < 0)
    {
    }
    errno = saved;
}

std::string failed(const char* call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

bool setFlags(int fd)
{
    const int status = ::fcntl(fd, F_GETFL);
    const int descriptor = ::fcntl(fd, F_GETFD);
    return status >= 0 && descriptor >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

} // namespace

StopSignals::StopSignals()
{
    sigemptyset(&_signals);
    for (const int number : TAKEN)
        sigaddset(&_signals, number);
    std::string problem;
    if (::pipe(_pipe) != 0)
        problem = failed("pipe");
    else if (!setFlags(_pipe[0]) || !setFlags(_pipe[1]))
        problem = failed("fcntl");
    else
    {
        wakeFd.store(_pipe[1]);
        // Blocked before the handler is in place, so that no thread takes a signal on its way.
        const int error = pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
        if (error)
            problem = std::string("pthread_sigmask: ") + std::strerror(error);
    }
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(TAKEN) && problem.empty(); ++i)
    {
        if (::sigaction(TAKEN[i], &action, &_previous[i]) != 0)
            problem = failed("sigaction");
        else
            _installed = i + 1;
    }
    if (!problem.empty())
        giveUp(problem);
}

StopSignals::~StopSignals()
{
    // The signals stay blocked: one that comes during the end must not turn the exit status
    // into a death by signal. Their former actions come back, and then the pipe can go.
    restoreActions();
    wakeFd.store(-1);
    closePipe();
}

void StopSignals::restoreActions()
{
    for (std::size_t i = 0; i < _installed; ++i)
    {
        if (::sigaction(TAKEN[i], &_previous[i], nullptr) != 0)
            std::cerr << failed("Cannot give SIGINT, SIGTERM and SIGHUP their former actions back: sigaction")
                      << std::endl;
    }
    _installed = 0;
}

void StopSignals::closePipe()
{
    for (int& fd : _pipe)
    {
        if (fd >= 0 && ::close(fd) != 0)
            std::cerr << failed("Cannot close the stop signals' pipe") << std::endl;
        fd = -1;
    }
}

void StopSignals::giveUp(const std::string& problem)
{
    // Said once; from now on the signals end the process at once, as if this object were not there.
    std::cerr << "Cannot take SIGINT, SIGTERM and SIGHUP (" << problem
              << "): they end the server without a clean stop" << std::endl;
    restoreActions();
    const int error = pthread_sigmask(SIG_UNBLOCK, &_signals, nullptr);
    if (error)
        std::cerr << "Cannot unblock SIGINT, SIGTERM and SIGHUP: " << std::strerror(error) << std::endl;
    wakeFd.store(-1);
    closePipe();
    _failed = true;
}

bool StopSignals::wait(std::chrono::seconds limit)
{
    if (_failed)
    {
        std::this_thread::sleep_for(limit);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    // Only here may a stop reach this thread, and no other thread ever takes one: they all
    // started with the signals blocked. One that came earlier is pending and arrives at once.
    int error = pthread_sigmask(SIG_UNBLOCK, &_signals, nullptr);
    if (error)
    {
        giveUp(std::string("pthread_sigmask: ") + std::strerror(error));
        std::this_thread::sleep_for(limit);
        return false;
    }
    bool stop = false;
    std::string problem;
    for (;;)
    {
        // Looked at once more when the time is up, for a stop that came as the mask opened.
        const auto left = std::max<std::chrono::milliseconds::rep>(
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count(), 0);
        pollfd ready{_pipe[0], POLLIN, 0};
        const int n =
            ::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left, 86400000)));
        if (n > 0)
        {
            stop = true;
            break;
        }
        // Interrupted by the stop's own handler, or by another signal's: look again.
        if (n < 0 && errno != EINTR)
        {
            problem = failed("poll");
            break;
        }
        if (n == 0 && left == 0)
            break;
    }
    error = pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
    if (error && problem.empty())
        problem = std::string("pthread_sigmask: ") + std::strerror(error);
    // One signal is taken; a second one sent before it stays for the next wait. A reload ends
    // the wait early, for main to do it, without stopping.
    char byte = 0;
    if (stop && ::read(_pipe[0], &byte, 1) < 0 && errno != EAGAIN && problem.empty())
        problem = failed("read");
    if (stop && byte == RELOAD)
    {
        stop = false;
        _reload = true;
    }
    if (!problem.empty())
        giveUp(problem);
    return stop;
}

void StopSignals::stopped() {}

#endif
