/*
 * Checks in which seconds a TrimRule with fixed bounds asks for a trim, given the peak bytes held
 * in each second. trims() replays a per-second list of peaks through one rule in order. repeat()
 * and operator+ build those lists from runs.
 */
#include "app/TrimRule.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

constexpr std::size_t MiB = 1024 * 1024;

// The seconds (from 1) in which the rule trims, given the peak held in each.
std::vector<int> trims(const std::vector<std::size_t>& peaks)
{
    TrimRule rule(TrimRule::Bounds{16 * MiB, 3, 10});
    std::vector<int> seconds;
    for (std::size_t i = 0; i < peaks.size(); ++i)
    {
        // Seconds are counted from 1, so index 0 is second 1.
        if (rule.second(peaks[i]))
            seconds.push_back(static_cast<int>(i) + 1);
    }
    return seconds;
}

std::vector<std::size_t> repeat(std::size_t bytes, std::size_t seconds)
{
    return std::vector<std::size_t>(seconds, bytes);
}

std::vector<std::size_t> operator+(std::vector<std::size_t> a, const std::vector<std::size_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(TrimRule, TrimsOnceAFloodIsOverAndNeverDuringIt)
{
    struct Case
    {
        const char* what;
        std::vector<std::size_t> peaks;
        std::vector<int> expected;
    };
    // Worked case: the five flood seconds of 40 MiB end at second 5, the third quiet second after
    // them is 8, and the next trim comes ten seconds later at 18.
    const Case cases[] = {
        {"a quiet server, now and then", repeat(1 * MiB, 25), {10, 20}},
        {"readers holding much every second: not while they do", repeat(40 * MiB, 30), {}},
        {"a flood that ends: three quiet seconds after it",
         repeat(40 * MiB, 5) + repeat(1 * MiB, 13),
         {8, 18}},
        {"a quiet second between flood seconds starts the count again",
         repeat(40 * MiB, 2) + repeat(1 * MiB, 2) + repeat(40 * MiB, 1) + repeat(1 * MiB, 3),
         {8}},
        {"more than half the flood still held: only the periodic trim, once due",
         repeat(20 * MiB, 12) + repeat(12 * MiB, 3),
         {13}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trims(c.peaks), c.expected) << c.what;
}
