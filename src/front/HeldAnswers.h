#pragma once

#include <atomic>
#include <cstddef>

// Bytes of answers that wait in memory for clients that read slowly. Only those
// answers touch the count; a report reads it to refuse work that would pass the limit.
class HeldAnswers
{
public:
    static constexpr std::size_t LIMIT = 256 * 1024 * 1024;

    static bool admits(std::size_t bytes) { return _bytes.load(std::memory_order_relaxed) + bytes <= LIMIT; }
    static void hold(std::size_t bytes) { _bytes.fetch_add(bytes, std::memory_order_relaxed); }
    static void release(std::size_t bytes) { _bytes.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    static inline std::atomic<std::size_t> _bytes{0};
};
