/*
 * Tests the player table's search for players near a point and its expiry of stale players. The
 * cases cover exact integer distances at the edges of the 32-bit range, radius zero, the order a
 * limited search returns, how the index shrinks as players go stale, and agreement between the
 * index and a plain walk over every player through random moves. The helpers near and nearSet call
 * findNear and turn each hit into its player's name, so the tests compare names only.
 */
#include "world/PlayerTable.h"
#include "world/Report.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

using namespace std::chrono_literals;

namespace
{

// The largest 32-bit value, used as both the furthest coordinate and the widest radius.
constexpr Poco::UInt32 TOP = 0xFFFFFFFFu;

// Names found within radius of centre, in the order the table gives them.
std::vector<std::string> near(PlayerTable& players, const Point& centre, Poco::UInt32 radius,
                              std::size_t limit = 0, const std::string* pFirst = nullptr)
{
    std::vector<PlayerTable::Found> found;
    // A first name that is not in the table, or no name at all, leaves this at end(), which the
    // next line passes on as null.
    const auto first = pFirst ? players.players().find(*pFirst) : players.players().end();
    // The limit defaults to 0, which nearSet treats as no limit.
    players.findNear(centre, {radius, limit}, first == players.players().end() ? nullptr : &*first, found);
    std::vector<std::string> names;
    for (const PlayerTable::Found& player : found)
        names.push_back(player.pEntry->pPlayer->first);
    return names;
}

// The same, as a set: without a limit the order is not promised.
std::set<std::string> nearSet(PlayerTable& players, const Point& centre, Poco::UInt32 radius)
{
    const std::vector<std::string> names = near(players, centre, radius);
    return {names.begin(), names.end()};
}

} // namespace

TEST(Near, DistanceIsExactAtTheEdgesOfTheRange)
{
    // 3-4-5 scaled so the distance is the largest radius: float rounding would blur all of these.
    constexpr Poco::UInt32 k = 858993459;
    struct Case
    {
        Point at;
        Poco::UInt32 radius;
        bool within;
    } cases[] = {
        {{TOP, 0, 0}, TOP, true},
        {{TOP, 0, 0}, TOP - 1, false},
        {{TOP, 1, 0}, TOP, false}, // (2^32 - 1)^2 + 1: one past the radius squared
        {{TOP, TOP, TOP}, TOP, false},
        {{3 * k, 4 * k, 0}, 5 * k, true},
        {{3 * k, 4 * k, 0}, 5 * k - 1, false},
        {{0, 3 * k, 4 * k}, 5 * k, true},
        {{0, 0, 0}, 0, true},
        {{0, 0, 1}, 0, false},
        {{1, 1, 1}, 1, false}, // sqrt(3)
        {{1, 1, 1}, 2, true},
    };
    for (const Case& c : cases)
    {
        PlayerTable players;
        players.store(makeReport("origin", 0, 0, 0), PlayerClock::now());
        players.store(makeReport("other", c.at.x, c.at.y, c.at.z), PlayerClock::now());
        // Searched from the origin, where the other point lies at the far corner.
        const std::vector<std::string> found = near(players, {0, 0, 0}, c.radius);
        EXPECT_EQ(found.size(), c.within ? 2u : 1u)
            << c.at.x << "," << c.at.y << "," << c.at.z << " r " << c.radius;
        // The same seen from the far end, so the gaps run the other way.
        const std::vector<std::string> back = near(players, c.at, c.radius);
        EXPECT_EQ(back.size(), c.within ? 2u : 1u) << c.at.x << "," << c.at.y << "," << c.at.z;
        // The plain distance check must agree with the table's search for every case.
        EXPECT_EQ(within({0, 0, 0}, c.at, c.radius), c.within);
    }
    // Written in DistanceSquared so that TOP * TOP is multiplied at that width rather than in 32
    // bits.
    EXPECT_EQ(distanceSquared({0, 0, 0}, {TOP, TOP, TOP}), DistanceSquared(3) * TOP * TOP);
}

TEST(Near, RadiusZeroFindsOnlyThePointItself)
{
    PlayerTable players;
    const PlayerClock::time_point now = PlayerClock::now();
    players.store(makeReport("a", 7, 7, 7), now);
    players.store(makeReport("b", 7, 7, 7), now);
    players.store(makeReport("c", 7, 7, 8), now);
    players.store(makeReport("d", TOP, TOP, TOP), now);
    // a and b share the centre, so both are found, while c lies one step away and is not.
    EXPECT_EQ(nearSet(players, {7, 7, 7}, 0), (std::set<std::string>{"a", "b"}));
    // The far corner is found exactly at radius zero, so the top edge is not lost to rounding.
    EXPECT_EQ(near(players, {TOP, TOP, TOP}, 0), (std::vector<std::string>{"d"}));
    // Nobody stands at the centre, so the result is empty and not an error.
    EXPECT_EQ(near(players, {7, 7, 9}, 0), (std::vector<std::string>{}));
}

TEST(Near, LimitTakesTheNearestThenTheFirstNamedThenByName)
{
    PlayerTable players;
    const PlayerClock::time_point now = PlayerClock::now();
    // Four at distance 5 from (100, 100, 100), two at 0, one at 3, one out of range.
    const std::map<std::string, Point> at{
        {"e5", {105, 100, 100}},  {"B5", {100, 95, 100}},  {"a5", {100, 100, 105}}, {"c5", {97, 104, 100}},
        {"zz0", {100, 100, 100}}, {"me", {100, 100, 100}}, {"m3", {100, 103, 100}}, {"far", {100, 100, 106}}};
    for (const auto& [name, point] : at)
        players.store(makeReport(name, point.x, point.y, point.z), now);
    const std::string me = "me";
    // The expected order puts the named first player first, then the nearer players, then equal
    // distances by name. B5 sorts before a5 because uppercase letters come first in byte order.
    const std::vector<std::string> all{"me", "zz0", "m3", "B5", "a5", "c5", "e5"};
    EXPECT_EQ(nearSet(players, {100, 100, 100}, 5), std::set<std::string>(all.begin(), all.end()));
    // The loop runs one past the seven found, so a limit above the count gives all of them.
    for (std::size_t limit = 1; limit <= all.size() + 1; ++limit)
        EXPECT_EQ(near(players, {100, 100, 100}, 5, limit, &me),
                  std::vector<std::string>(all.begin(), all.begin() + std::min(limit, all.size())))
            << limit;
    // Without a first name, equals go by name alone.
    EXPECT_EQ(near(players, {100, 100, 100}, 0, 2), (std::vector<std::string>{"me", "zz0"}));
    const std::string last = "zz0";
    // Naming zz0 as first puts it ahead of me, even though me sorts first by name.
    EXPECT_EQ(near(players, {100, 100, 100}, 0, 1, &last), (std::vector<std::string>{"zz0"}));
}

TEST(Near, ForgettingAPlayerTakesItOutOfTheIndex)
{
    const PlayerClock::time_point start = PlayerClock::now();
    PlayerTable players;
    // The index is turned on before any store, so every store below has to update it.
    players.useIndex();
    for (int i = 0; i < 100; ++i)
        players.store(makeReport("old" + std::to_string(i), 1000 + i, 1000, 1000), start);
    players.store(makeReport("kept", 1000, 1000, 1000), start + 5s);
    // One reports again: the list must follow it, not its first report.
    players.store(makeReport("old7", 1007, 1000, 1000), start + 6s);
    // Exactly 10s after the first reports nothing is removed. One nanosecond later the 99 others
    // are removed, so a player goes stale only after more than 10s.
    players.removeStalePlayers(start + 10s);
    EXPECT_EQ(players.index().size(), 101u);
    players.removeStalePlayers(start + 10s + 1ns);
    EXPECT_EQ(players.size(), 2u);
    EXPECT_EQ(players.index().size(), 2u);
    EXPECT_EQ(nearSet(players, {1000, 1000, 1000}, TOP), (std::set<std::string>{"kept", "old7"}));
    // kept reported at 5s and old7 at 6s, so kept is the oldest.
    EXPECT_EQ(players.oldest()->first, "kept");
    // At 17s both survivors are past 10s: kept at 5s and old7 at 6s.
    players.removeStalePlayers(start + 17s);
    EXPECT_EQ(players.index().size(), 0u);
    EXPECT_EQ(players.oldest(), nullptr);
    EXPECT_EQ(near(players, {1000, 1000, 1000}, TOP), (std::vector<std::string>{}));
    // Back to a single leaf once empty.
    EXPECT_EQ(players.index().nodes(), 1u);
}

TEST(Near, ExpiryFollowsTimesThatArriveOutOfOrder)
{
    const PlayerClock::time_point now = PlayerClock::now();
    PlayerTable players;
    // The reports arrive out of age order, so oldest() cannot simply take the first one stored.
    for (int age : {3, 12, 1, 15, 11, 0, 9})
        players.store(makeReport("age" + std::to_string(age), 0, 0, 0), now - std::chrono::seconds(age));
    EXPECT_EQ(players.oldest()->first, "age15");
    // Ages 11, 12 and 15 are past 10s and go. Age 9 and younger stay.
    players.removeStalePlayers(now);
    std::set<std::string> left;
    for (const auto& entry : players.players())
        left.insert(entry.first);
    EXPECT_EQ(left, (std::set<std::string>{"age0", "age1", "age3", "age9"}));
    // Once age15, age12 and age11 are gone, the oldest left is age9.
    EXPECT_EQ(players.oldest()->first, "age9");
}

// Many players packed, spread and moving, against a plain walk over all of them.
TEST(Near, IndexAgreesWithAPlainWalkThroughMovesAndForgetting)
{
    // A fixed seed makes any failure repeat on the next run.
    std::mt19937 random(23);
    const PlayerClock::time_point start = PlayerClock::now();
    PlayerTable players;
    const auto coordinate = [&](int kind) -> Poco::UInt32
    {
        switch (kind)
        {
        case 0:
            return random(); // anywhere
        case 1:
            return 1000000 + random() % 500; // a dense town
        case 2:
            // Either 0 or within 2 of TOP, so points crowd both ends of the range.
            return random() % 2 ? 0 : TOP - random() % 3; // at the edges
        default:
            return 5000; // one spot
        }
    };
    PlayerClock::time_point now = start;
    for (int round = 0; round < 30; ++round)
    {
        now += 1s;
        for (int i = 0; i < 200; ++i)
        {
            const int kind = static_cast<int>(random() % 4);
            // Names are drawn from 600, so many stores move a known player rather than add a new
            // one.
            players.store(makeReport("p" + std::to_string(random() % 600), coordinate(kind), coordinate(kind),
                                     coordinate(kind)),
                          now - std::chrono::milliseconds(random() % 1000));
        }
        players.removeStalePlayers(now);
        // Built from the table as the first round left it, then kept through the rest.
        players.useIndex();
        ASSERT_EQ(players.index().size(), players.size());
        for (int query = 0; query < 20; ++query)
        {
            const int kind = static_cast<int>(random() % 4);
            const Point centre{coordinate(kind), coordinate(kind), coordinate(kind)};
            // One radius is drawn at random from the fixed list, from zero to TOP.
            const Poco::UInt32 radii[] = {0, 1, 300, 100000, static_cast<Poco::UInt32>(random()), TOP};
            const Poco::UInt32 radius = radii[random() % 6];
            // A multiset, so a player returned twice would show up as a mismatch.
            std::multiset<std::string> expected;
            for (const auto& [name, record] : players.players())
            {
                if (within(centre, {record.x, record.y, record.z}, radius))
                    expected.insert(name);
            }
            const std::vector<std::string> found = near(players, centre, radius);
            ASSERT_EQ(std::multiset<std::string>(found.begin(), found.end()), expected)
                << "round " << round << " radius " << radius;
            // A search that gives up past most says whether it did, and else finds them all.
            for (const std::size_t most : {std::size_t(0), std::size_t(7), std::size_t(150)})
            {
                std::vector<SpatialIndex::Hit> hits;
                // collectWithin returns true only when it found at most `most` hits. A most of 0
                // tests that it reports an early stop even before the first hit.
                const bool few = players.index().collectWithin(centre, radius, hits, most);
                ASSERT_EQ(few, expected.size() <= most) << "round " << round << " radius " << radius;
                std::multiset<std::string> names;
                for (const SpatialIndex::Hit& hit : hits)
                    names.insert(hit.pEntry->pPlayer->first);
                // When the search stopped early, its partial hits are not compared.
                if (few)
                {
                    ASSERT_EQ(names, expected);
                }
            }
        }
    }
    // An hour later every player is stale, so the index must empty back to a single node.
    players.removeStalePlayers(now + 1h);
    EXPECT_EQ(players.index().size(), 0u);
    EXPECT_EQ(players.index().nodes(), 1u);
}
