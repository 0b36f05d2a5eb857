#include "StopSignals.h"

#include <Poco/Error.h>
#include <algorithm>
#include <iostream>
#include <thread>

#ifdef _WIN32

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

#include <cerrno>
#include <cstring>
#include <pthread.h>

namespace
{

// SIGHUP asks for the bots' keys to be read again, as systemd's reload sends it.
const int TAKEN[] = {SIGINT, SIGTERM, SIGHUP};

std::string failed(const char* call, int error)
{
    return std::string(call) + ": " + std::strerror(error);
}

} // namespace

StopSignals::StopSignals()
{
    sigemptyset(&_signals);
    for (const int number : TAKEN)
        sigaddset(&_signals, number);
    // Blocked for good: a stop stays queued until wait() takes it, and one that comes during the
    // end cannot turn the exit status into a death by signal.
    const int error = pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
    if (error)
        giveUp(failed("pthread_sigmask", error));
}

void StopSignals::giveUp(const std::string& problem)
{
    // Said once; from now on the signals end the process at once, as if this object were not there.
    std::cerr << "Cannot take SIGINT, SIGTERM and SIGHUP (" << problem
              << "): they end the server without a clean stop" << std::endl;
    const int error = pthread_sigmask(SIG_UNBLOCK, &_signals, nullptr);
    if (error)
        std::cerr << "Cannot unblock SIGINT, SIGTERM and SIGHUP: " << std::strerror(error) << std::endl;
    _failed = true;
}

bool StopSignals::wait(std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!_failed)
    {
        const auto left =
            std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        siginfo_t info;
        // One signal is taken; another kind already queued stays for the next wait.
        const int number = ::sigtimedwait(&_signals, &info, &timeout);
        if (number == SIGHUP)
        {
            // A reload ends the wait early, for main to do it, without stopping.
            _reload = true;
            return false;
        }
        if (number >= 0)
            return true;
        if (errno == EAGAIN)
            return false;
        // Interrupted by another signal's handler: wait out the rest.
        if (errno != EINTR)
            giveUp(failed("sigtimedwait", errno));
    }
    std::this_thread::sleep_until(end);
    return false;
}

void StopSignals::stopped() {}

#endif
