#pragma once

#include <Poco/Types.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

    // An answer's build is two steps: take, on the asking reader's thread, takes what the
    // answer needs (under the world's lock, briefly) and gives the build, which makes the
    // answer from it on any thread.
    using Build = std::function<std::string()>;
    using Take = std::function<Build()>;
    // Runs a job on another thread; false when it cannot.
    using Run = std::function<bool(std::function<void()>)>;
    // Gives a waiting reader the answer built for it on another thread; null when the
    // build failed.
    using Give = std::function<void(Body)>;
    // Asked at most once, before get returns, when the reader is to wait for its answer:
    // gives what takes it.
    using Wait = std::function<Give()>;

    SharedAnswer(Clock::duration maxAge, std::size_t minBytes) : _maxAge(maxAge), _minBytes(minBytes) {}

    // Lets a reader who finds the answer past its age be given it still, while run builds
    // the next one in the background from what that reader took, as long as it is no
    // older than its age and two builds: a large world's build is then never done by a
    // serving thread while readers keep asking. The take stays on the reader's thread: a
    // background thread at a lower priority would hold the world's lock while others run.
    // Set before readers come.
    void refreshWith(Run run) { _run = std::move(run); }

    //
    // With wait and a background thread, a reader of a large answer never builds it on its
    // own thread: where it would (the answer is older than that, after a quiet while, or
    // such a build is under way) it takes its parts and waits for the background's build,
    // and the Given has no body.
    Given get(Clock::time_point now, const Take& take, const Wait& wait = {});

    // Readers served an answer built for another.
    Poco::UInt64 served() const { return _served.load(std::memory_order_relaxed); }

private:
    Given share(Clock::time_point now);
    // After a reader was given the answer past its age: takes the next one's parts and
    // builds it in the background, or here when it cannot (then given to this reader).
    Given refreshLater(Clock::time_point now, const Take& take, Given given);
    // Takes the parts of a fresh answer and waits for it to be built in the background.
    Given buildForWaiters(const Take& take, const Wait& wait, Clock::time_point now);
    // Builds and publishes, dated when its parts were taken; gives it to the readers waiting.
    Body build(const Build& build, Clock::time_point takenAt);
    // A build that failed: the next reader past the age tries again. Gives back the readers
    // that waited for it.
    std::vector<Give> abandon();
    // Makes it the answer readers share and gives it to the readers waiting for it.
    void publish(const Body& pBody, Clock::time_point builtAt, std::chrono::steady_clock::duration took);

    const Clock::duration _maxAge;
    const std::size_t _minBytes;
    std::mutex _mutex; // held only to look and to publish, never while building
    Body _pBody;
    Clock::time_point _builtAt;
    bool _building = false;
    std::chrono::steady_clock::duration _lastBuild{0}; // how long the last build took
    Run _run;
    std::vector<Give> _waiting; // readers waiting for the build under way
    std::atomic<Poco::UInt64> _served{0};
};
