#pragma once

#include <chrono>
#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

// The operator's stop, taken synchronously by wait() instead of ending the process; one per process.
// POSIX: SIGINT and SIGTERM (and SIGHUP, which asks for a reload instead), blocked in the constructing
// thread and so in every thread it starts afterwards; wait() takes them from the queue with
// sigtimedwait. No handler runs, so none can be lost or deferred (a sanitizer's runtime may defer a
// handler past the wait). Windows: the console's Ctrl-C, Ctrl-Break and close (and log-off and
// shut-down), which Windows reports to a handler on a thread of its own.
class StopSignals
{
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // True when a stop arrived within the time. A SIGHUP ends the wait early with false, and
    // takeReload() then tells of it.
    bool wait(std::chrono::seconds limit);

    // Whether a SIGHUP came since the last call (never on Windows, which has none).
    bool takeReload()
    {
        const bool asked = _reload;
        _reload = false;
        return asked;
    }

    // The server has stopped: after a closed console Windows ends the process as soon as the
    // handler returns, so the handler holds it until this is called. Nothing to do on POSIX.
    void stopped();

private:
#ifndef _WIN32
    void giveUp(const std::string& problem);

    sigset_t _signals;
    bool _failed = false;
#endif
    bool _reload = false;
};
