#pragma once

#include <chrono>
#include <mutex>
#include <string>

// A failure said on standard error: the first at once, then at most one line each interval
// with how many went unsaid, so a storm cannot flood the log.
class FailureLog
{
public:
    FailureLog(std::string what, std::chrono::milliseconds every) : _what(std::move(what)), _every(every) {}
    void say(const std::string& detail);

private:
    const std::string _what;
    const std::chrono::milliseconds _every;
    std::mutex _mutex;
    std::chrono::steady_clock::time_point _last;
    bool _said = false;
    unsigned long _unsaid = 0;
};
