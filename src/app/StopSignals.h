#pragma once

#include <chrono>
#include <csignal>

// The operator's stop, taken synchronously by wait() instead of ending the process.
// POSIX: SIGINT and SIGTERM, blocked in the constructing thread and so in every thread it starts
// afterwards. Windows: the console's Ctrl-C, Ctrl-Break and close (and log-off and shut-down),
// which Windows reports to a handler on a thread of its own.
class StopSignals
{
public:
    StopSignals();

    // True when a stop arrived within the time.
    bool wait(std::chrono::seconds limit);

    // The server has stopped: after a closed console Windows ends the process as soon as the
    // handler returns, so the handler holds it until this is called. Nothing to do on POSIX.
    void stopped();

private:
#ifndef _WIN32
    sigset_t _signals;
#endif
};
