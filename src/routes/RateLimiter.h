#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// Reports per second for each player name: a token bucket that holds `burst` worth of the
// rate and fills at the rate. A bucket left alone for `burst` is full, the same as none, so
// the buckets live in two generations of that age: one not touched for two is dropped whole,
// and the count of names remembered stays within those that reported lately, up to a cap.
class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(double perSecond, std::chrono::milliseconds burst, std::size_t maxNames,
                std::function<Clock::time_point()> clock);

    // Takes a token for the name's report: nothing when it may go, or the seconds after
    // which it may (at least 1). A new name past the cap waits a generation.
    std::optional<std::chrono::seconds> take(const std::string& name);
    // Gives back the token of a report taken but not stored (the table was full).
    void giveBack(const std::string& name);

    std::size_t remembered() const;

private:
    struct Bucket
    {
        double tokens;
        Clock::time_point last;
    };
    using Buckets = std::unordered_map<std::string, Bucket>;

    const double _perSecond;
    const double _capacity;
    const Clock::duration _generation;
    const std::size_t _maxNames;
    const std::function<Clock::time_point()> _clock;

    mutable std::mutex _mutex;
    Buckets _current;
    Buckets _previous;
    Clock::time_point _generationStart;
};
