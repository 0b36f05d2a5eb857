#pragma once

#include <Poco/Types.h>
#include <array>
#include <atomic>
#include <chrono>

// How long reads held the world's lock: a histogram with fixed bounds, for the metrics.
// Recorded after the lock is let go, with relaxed atomics: a read adds to two counts.
class LockHolds
{
public:
    // Upper bounds of the buckets, in microseconds; past the last, only the count.
    static constexpr std::array<Poco::UInt64, 12> BOUNDS_US = {10,   25,   50,   100,   250,   500,
                                                               1000, 2500, 5000, 10000, 25000, 100000};

    struct Snapshot
    {
        std::array<Poco::UInt64, BOUNDS_US.size()> buckets{}; // cumulative, as Prometheus has them
        Poco::UInt64 count = 0;
        double sumSeconds = 0;
        double maxSeconds = 0;
    };

    void record(std::chrono::nanoseconds held)
    {
        const auto ns = static_cast<Poco::UInt64>(std::max<std::chrono::nanoseconds::rep>(held.count(), 0));
        std::size_t bucket = 0;
        while (bucket < BOUNDS_US.size() && ns > BOUNDS_US[bucket] * 1000)
            ++bucket;
        if (bucket < BOUNDS_US.size())
            _buckets[bucket].fetch_add(1, std::memory_order_relaxed);
        _count.fetch_add(1, std::memory_order_relaxed);
        _sumNs.fetch_add(ns, std::memory_order_relaxed);
        Poco::UInt64 most = _maxNs.load(std::memory_order_relaxed);
        while (ns > most && !_maxNs.compare_exchange_weak(most, ns, std::memory_order_relaxed))
        {
        }
    }

    Snapshot snapshot() const
    {
        Snapshot result;
        Poco::UInt64 below = 0;
        for (std::size_t i = 0; i < BOUNDS_US.size(); ++i)
        {
            below += _buckets[i].load(std::memory_order_relaxed);
            result.buckets[i] = below;
        }
        // Read last, and never below the buckets, so the exposition stays consistent.
        result.count = std::max(_count.load(std::memory_order_relaxed), below);
        result.sumSeconds = double(_sumNs.load(std::memory_order_relaxed)) / 1e9;
        result.maxSeconds = double(_maxNs.load(std::memory_order_relaxed)) / 1e9;
        return result;
    }

private:
    std::array<std::atomic<Poco::UInt64>, BOUNDS_US.size()> _buckets{};
    std::atomic<Poco::UInt64> _count{0};
    std::atomic<Poco::UInt64> _sumNs{0};
    std::atomic<Poco::UInt64> _maxNs{0};
};
