/*
 * Keeps a token bucket per name under one mutex, with the buckets split into a current and a
 * previous generation. take rotates the generations once one has passed, moves a name found in the
 * previous one back into the current one, refills by the time elapsed, then spends a token or
 * reports the wait. giveBack refunds a token to whichever generation holds the name, and a name is
 * in at most one of them.
 */
#include "RateLimiter.h"

#include <algorithm>
#include <cmath>

namespace
{

// A wait said in whole seconds, at least 1. The rate may be any positive number, so a
// wait may be longer than a count of nanoseconds holds: it is held at a century.
constexpr double LONGEST_WAIT_SECONDS = 100.0 * 365 * 24 * 3600;

double heldWait(double seconds)
{
    return std::min(seconds, LONGEST_WAIT_SECONDS);
}

} // namespace

// Members are built in declaration order, so _generation reads _capacity and _generationStart
// reads _clock. Capacity is at least one token: 5 per second with a 2000 ms burst gives 10, while
// 0.2 per second gives 0.4, raised to 1. A generation is the time to fill an empty bucket, 10 / 5
// = 2 s.
RateLimiter::RateLimiter(double perSecond, std::chrono::milliseconds burst, std::size_t maxNames,
                         std::function<Clock::time_point()> clock)
    : _perSecond(perSecond),
      _capacity(std::max(1.0, perSecond * std::chrono::duration<double>(burst).count())),
      _generation(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(heldWait(_capacity / perSecond)))),
      _maxNames(maxNames), _clock(std::move(clock)), _generationStart(_clock())
{
}

std::optional<std::chrono::seconds> RateLimiter::take(const std::string& name)
{
    const Clock::time_point now = _clock();
    Buckets dropped;
    std::unique_lock<std::mutex> lock(_mutex);
    // The new generation starts at now, not at the old start plus _generation.
    if (now - _generationStart >= _generation)
    {
        // Whatever was last touched two generations ago has filled up: it goes, freed
        // outside the lock.
        dropped.swap(_previous);
        _previous.swap(_current);
        _generationStart = now;
    }
    auto found = _current.find(name);
    if (found == _current.end())
    {
        auto older = _previous.find(name);
        if (older != _previous.end())
            found = _current.insert(_previous.extract(older)).position;
        else if (_current.size() + _previous.size() >= _maxNames)
            return std::chrono::ceil<std::chrono::seconds>(_generation);
        else
            found = _current.emplace(name, Bucket{_capacity, now}).first;
    }
    Bucket& bucket = found->second;
    // now is read before the lock, so another thread may already have set last later: elapsed is
    // then negative, max keeps it from taking tokens away, and last never moves back.
    const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
    bucket.tokens = std::min(_capacity, bucket.tokens + std::max(0.0, elapsed) * _perSecond);
    bucket.last = std::max(bucket.last, now);
    if (bucket.tokens >= 1.0)
    {
        bucket.tokens -= 1.0;
        return std::nullopt;
    }
    // E.g. 0.25 tokens at 5 per second lack 0.75, a wait of 0.15 s, sent as 1 s.
    const double wait = heldWait((1.0 - bucket.tokens) / _perSecond);
    lock.unlock();
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(wait))));
}

void RateLimiter::giveBack(const std::string& name)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (Buckets* pBuckets : {&_current, &_previous})
    {
        const auto found = pBuckets->find(name);
        if (found != pBuckets->end())
        {
            found->second.tokens = std::min(_capacity, found->second.tokens + 1.0);
            return;
        }
    }
}

std::size_t RateLimiter::remembered() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _current.size() + _previous.size();
}
