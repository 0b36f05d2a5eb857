#pragma once

#include <chrono>
#include <csignal>

// SIGINT and SIGTERM, blocked in the constructing thread and so in every thread it starts
// afterwards, to be taken synchronously by wait() instead of ending the process.
class StopSignals
{
public:
    StopSignals();

    // True when a stop signal arrived within the time.
    bool wait(std::chrono::seconds limit);

private:
    sigset_t _signals;
};
