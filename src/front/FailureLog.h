#pragma once

#include <chrono>
#include <mutex>
#include <string>

// A failure said on standard error: the first at once, then at most one line a minute
// with how many went unsaid, so a storm cannot flood the log.
class FailureLog
{
public:
    explicit FailureLog(std::string what) : _what(std::move(what)) {}
    void say(const std::string& detail);

private:
    const std::string _what;
    std::mutex _mutex;
    std::chrono::steady_clock::time_point _last;
    bool _said = false;
    unsigned long _unsaid = 0;
};
