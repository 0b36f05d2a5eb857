#pragma once

#include <Poco/Types.h>
#include <array>
#include <atomic>

// Counts the serving threads share: connections open, answers by status, streams ended
// for their clients. Relaxed
// counters only, so a bot answered at once touches no lock.
class FrontCounters
{
public:
    void opened() { _open.fetch_add(1, std::memory_order_relaxed); }
    void closed() { _open.fetch_sub(1, std::memory_order_relaxed); }
    std::size_t open() const { return _open.load(std::memory_order_relaxed); }

    void countAnswer(int status)
    {
        if (status >= 0 && status < static_cast<int>(_answers.size()))
            _answers[static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
    }
    // Answers written, by status.
    std::array<Poco::UInt64, 600> answers() const
    {
        std::array<Poco::UInt64, 600> counts{};
        for (std::size_t i = 0; i < counts.size(); ++i)
            counts[i] = _answers[i].load(std::memory_order_relaxed);
        return counts;
    }

    // Streams ended because their client took less than was pushed.
    void streamOverflowed() { _overflowed.fetch_add(1, std::memory_order_relaxed); }
    Poco::UInt64 streamsOverflowed() const { return _overflowed.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> _open{0};
    std::atomic<Poco::UInt64> _overflowed{0};
    std::array<std::atomic<Poco::UInt64>, 600> _answers{};
};
