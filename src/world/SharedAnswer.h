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

    using Build = std::function<std::string()>;
    // Runs a job on another thread; false when it cannot.
    using Run = std::function<bool(std::function<void()>)>;

    SharedAnswer(Clock::duration maxAge, std::size_t minBytes) : _maxAge(maxAge), _minBytes(minBytes) {}

    // Lets a reader who finds the answer past its age be given it still, while run builds
    // the next one in the background, dated by clock, as long as it is no older than its
    // age and two builds: a large world's build is then never done by a serving thread
    // while readers keep asking. Set before readers come. build must then hold what it
    // needs by value.
    void refreshWith(Run run, std::function<Clock::time_point()> clock)
    {
        _run = std::move(run);
        _clock = std::move(clock);
    }

    Given get(Clock::time_point now, const Build& build);

    // Readers served an answer built for another.
    Poco::UInt64 served() const { return _served.load(std::memory_order_relaxed); }

private:
    Given share(Clock::time_point now);
    // Under the lock: builds the next answer in the background if it may; false if not.
    bool refreshLater(Clock::time_point now, const Build& build);
    // The background build, published as a reader's would be.
    void refresh(const Build& build);
    // Under the lock.
    void publish(Body pBody, Clock::time_point builtAt, std::chrono::steady_clock::duration took);

    const Clock::duration _maxAge;
    const std::size_t _minBytes;
    std::mutex _mutex; // held only to look and to publish, never while building
    Body _pBody;
    Clock::time_point _builtAt;
    bool _building = false;
    std::chrono::steady_clock::duration _lastBuild{0}; // how long the last build took
    Run _run;
    std::function<Clock::time_point()> _clock;
    std::atomic<Poco::UInt64> _served{0};
};
