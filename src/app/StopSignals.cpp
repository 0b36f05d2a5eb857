#include "StopSignals.h"

#include <algorithm>
#include <cerrno>
#include <pthread.h>

StopSignals::StopSignals()
{
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGINT);
    sigaddset(&_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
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
