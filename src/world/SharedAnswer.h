#pragma once

#include <Poco/Types.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// One answer built once for every reader that asks within maxAge of its building, when it
// is at least minBytes long: a smaller one costs less to build afresh than to be stale. A
// reader gets a reference to the immutable bytes, never a copy, and keeps them as long
// as it takes to send them. While one reader builds a newer answer, others are given the
// one before rather than wait for it or build their own.
class SharedAnswer
{
public:
    using Clock = std::chrono::steady_clock;
    using Body = std::shared_ptr<const std::string>;

    struct Given
    {
        Body pBody;
        Clock::duration age{0}; // since it was built
        bool shared = false;    // built for another reader
    };

    SharedAnswer(Clock::duration maxAge, std::size_t minBytes) : _maxAge(maxAge), _minBytes(minBytes) {}

    Given get(Clock::time_point now, const std::function<std::string()>& build);

    // Readers served an answer built for another.
    Poco::UInt64 served() const { return _served.load(std::memory_order_relaxed); }

private:
    Given share(Clock::time_point now);

    const Clock::duration _maxAge;
    const std::size_t _minBytes;
    std::mutex _mutex; // held only to look and to publish, never while building
    Body _pBody;
    Clock::time_point _builtAt;
    bool _building = false;
    std::atomic<Poco::UInt64> _served{0};
};
