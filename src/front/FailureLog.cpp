/*
 * Failure lines are rate-limited under one lock. A line said within the interval after the last
 * one is only counted, and the next line that is said reports that count.
 */
#include "FailureLog.h"

#include <iostream>

void FailureLog::say(const std::string& detail)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_said && now - _last < _every)
    {
        ++_unsaid;
        return;
    }
    std::cerr << _what << ": " << detail;
    if (_unsaid > 0)
        std::cerr << " (" << _unsaid << " more since the last report)";
    std::cerr << std::endl;
    _said = true;
    _last = now;
    _unsaid = 0;
}
