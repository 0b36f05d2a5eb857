// The table and its index when memory runs out in the middle of a report: a binary of
// its own, as it replaces the global operator new to fail one allocation on demand.
#include "world/PlayerTable.h"
#include "world/Report.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <random>
#include <set>
#include <tuple>

namespace
{

// Allocations still allowed before one fails; -1: none fails.
thread_local long allowed = -1;

// Every player is found at its own place, and only there.
testing::AssertionResult eachFoundAtItsPlace(PlayerTable& players)
{
    for (const auto& [name, record] : players.players())
    {
        std::vector<PlayerTable::Found> found;
        players.findNear({record.x, record.y, record.z}, {0, 0}, nullptr, found);
        std::set<std::string> names;
        for (const PlayerTable::Found& player : found)
        {
            if (player.pEntry->pPlayer->second.x != record.x)
                return testing::AssertionFailure() << player.pEntry->pPlayer->first << " found at " << name;
            names.insert(player.pEntry->pPlayer->first);
        }
        if (names.count(name) != 1)
            return testing::AssertionFailure() << name << " not found at its place";
    }
    return testing::AssertionSuccess();
}

} // namespace

void* operator new(std::size_t size)
{
    if (allowed == 0)
    {
        allowed = -1;
        throw std::bad_alloc();
    }
    if (allowed > 0)
        --allowed;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

TEST(IndexMemory, AFailedAllocationLeavesEveryPlayerFoundWhereTheTableHasIt)
{
    std::mt19937 random(7);
    PlayerTable players;
    players.useIndex();
    const PlayerClock::time_point now = PlayerClock::now();
    int refused = 0;
    // A small town, so that leaves split and fold all the time as players come and move.
    const auto coordinate = [&] { return static_cast<Poco::UInt32>(1000 + random() % 64); };
    for (int report = 0; report < 20000; ++report)
    {
        Report next =
            makeReport("p" + std::to_string(random() % 300), coordinate(), coordinate(), coordinate());
        const std::string name = next.name;
        const Point at{next.x, next.y, next.z};
        const bool known = players.contains(name);
        const auto placeOf = [&]
        {
            const PlayerRecord& record = players.players().find(name)->second;
            return std::make_tuple(record.x, record.y, record.z);
        };
        const auto before = known ? placeOf() : std::make_tuple(0u, 0u, 0u);
        allowed = static_cast<long>(random() % 6);
        try
        {
            players.store(std::move(next), now);
            allowed = -1;
            ASSERT_EQ(placeOf(), std::make_tuple(at.x, at.y, at.z));
        }
        catch (const std::bad_alloc&)
        {
            allowed = -1;
            ++refused;
            // Refused whole: a newcomer is not known, a known player is where it was.
            ASSERT_EQ(players.contains(name), known) << "report " << report;
            if (known)
            {
                ASSERT_EQ(placeOf(), before);
            }
        }
        if (report % 50 == 0 || report == 19999)
        {
            ASSERT_EQ(players.index().size(), players.size()) << "report " << report;
            ASSERT_TRUE(eachFoundAtItsPlace(players)) << "report " << report;
        }
    }
    // Allocations failed often enough to reach splits, folds and newcomers.
    EXPECT_GT(refused, 100);
    players.removeStalePlayers(now + std::chrono::hours(1));
    EXPECT_EQ(players.index().size(), 0u);
    EXPECT_EQ(players.index().nodes(), 1u);
}

TEST(IndexMemory, AMoveRefusedForWantOfMemoryLeavesThePlayerWhereItWas)
{
    PlayerTable players;
    players.useIndex();
    const PlayerClock::time_point now = PlayerClock::now();
    constexpr Poco::UInt32 HIGH = 0xF0000000u;
    // Twenty in the low corner and ten in the high one: two leaves, the high one full to its room.
    for (Poco::UInt32 i = 0; i < 20; ++i)
        players.store(makeReport("low" + std::to_string(i), i, i, i), now);
    for (Poco::UInt32 i = 0; i < 10; ++i)
        players.store(makeReport("high" + std::to_string(i), HIGH + i, HIGH + i, HIGH + i), now);
    ASSERT_GT(players.index().nodes(), 1u);

    Report move = makeReport("low3", HIGH + 100, HIGH + 100, HIGH + 100);
    allowed = 0;
    EXPECT_THROW(players.store(std::move(move), now + std::chrono::seconds(1)), std::bad_alloc);
    allowed = -1;

    ASSERT_TRUE(players.contains("low3"));
    const PlayerRecord& record = players.players().find("low3")->second;
    EXPECT_EQ(std::make_tuple(record.x, record.y, record.z), std::make_tuple(3u, 3u, 3u));
    EXPECT_EQ(players.index().size(), 30u);
    std::vector<PlayerTable::Found> found;
    players.findNear({3, 3, 3}, {0, 0}, nullptr, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pEntry->pPlayer->first, "low3");
    // Forgotten in time like any other, leaving nothing behind in the index.
    players.removeStalePlayers(now + std::chrono::hours(1));
    EXPECT_EQ(players.index().size(), 0u);
}

TEST(IndexMemory, AnIndexBuiltLateIsAllOrNothing)
{
    PlayerTable players;
    const PlayerClock::time_point now = PlayerClock::now();
    // Packed close, so that building splits leaves again and again.
    for (Poco::UInt32 i = 0; i < 500; ++i)
        players.store(makeReport("p" + std::to_string(i), 1000 + i % 8, 1000 + i / 8 % 8, 1000 + i / 64),
                      now);
    ASSERT_FALSE(players.indexed());
    long failAt = 0;
    for (;; ++failAt)
    {
        allowed = failAt;
        try
        {
            players.useIndex();
            allowed = -1;
            break;
        }
        catch (const std::bad_alloc&)
        {
            allowed = -1;
            // Taken back whole: no player half placed, and reports go on without the index.
            ASSERT_FALSE(players.indexed()) << failAt;
            ASSERT_EQ(players.index().size(), 0u) << failAt;
            players.store(makeReport("p7", 1007, 1000, 1000), now);
        }
    }
    EXPECT_GT(failAt, 5);
    ASSERT_TRUE(players.indexed());
    EXPECT_EQ(players.index().size(), 500u);
    ASSERT_TRUE(eachFoundAtItsPlace(players));
    players.removeStalePlayers(now + std::chrono::hours(1));
    EXPECT_EQ(players.index().size(), 0u);
    EXPECT_EQ(players.index().nodes(), 1u);
}
