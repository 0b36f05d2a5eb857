#include "StopSignals.h"

#include <Poco/Error.h>
#include <algorithm>
#include <iostream>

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

#include <cerrno>
#include <cstring>
#include <pthread.h>

StopSignals::StopSignals()
{
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGINT);
    sigaddset(&_signals, SIGTERM);
    const int error = pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
    if (error)
        std::cerr << "Cannot block SIGINT and SIGTERM: " << std::strerror(error) << std::endl;
}

bool StopSignals::wait(std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        if (sigtimedwait(&_signals, nullptr, &timeout) >= 0)
            return true;
        // Another signal's handler cut the wait short: wait out the rest.
        if (errno != EINTR)
            return false;
    }
}

void StopSignals::stopped() {}

#endif
