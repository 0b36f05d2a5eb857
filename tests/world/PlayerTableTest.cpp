/*
 * Tests how PlayerTable keeps its records and writes its answer. A player is kept while silent for
 * exactly ten seconds and dropped one nanosecond later, and only when removeStalePlayers is
 * called. Each exact name holds one record, which later reports overwrite. The table's own render
 * must equal, byte for byte, the Poco JSON writer's output for the same players. put stores a
 * report at a chosen time, and rendered and viaLibrary give the two texts each comparison needs.
 */
#include "world/PlayerTable.h"
#include "world/Report.h"

#include <gtest/gtest.h>
#include <random>
#include <sstream>

using namespace std::chrono_literals;

namespace
{

// Coordinates default to 0, so tests about timing need only a name and a time.
void put(PlayerTable& players, const std::string& name, PlayerClock::time_point at, Poco::UInt32 x = 0,
         Poco::UInt32 y = 0, Poco::UInt32 z = 0)
{
    players.store(makeReport(name, x, y, z), at);
}

std::string viaLibrary(const PlayerTable& players)
{
    std::ostringstream out;
    // An indent of 4 is the layout the table's render must reproduce exactly.
    playersToJson(players).stringify(out, 4);
    return out.str();
}

std::string rendered(const PlayerTable& players)
{
    std::string out;
    players.render(out);
    return out;
}

} // namespace

TEST(PlayerTable, StaleRuleIsStrictAtTenSeconds)
{
    const PlayerClock::time_point now = PlayerClock::now();
    struct Case
    {
        PlayerClock::duration age;
        bool kept;
    } cases[] = {{0ns, true}, {5s, true}, {10s - 1ns, true}, {10s, true}, {10s + 1ns, false}, {12s, false}};
    PlayerTable players;
    for (const Case& c : cases)
        put(players, std::to_string(c.age.count()), now - c.age);

    players.removeStalePlayers(now);

    for (const Case& c : cases)
        EXPECT_EQ(players.players().count(std::to_string(c.age.count())), c.kept ? 1u : 0u)
            << c.age.count() << " ns";
}

TEST(PlayerTable, SilentPlayerStaysUntilTheNextUpdateAfterTenSeconds)
{
    const PlayerClock::time_point start = PlayerClock::now();
    PlayerTable players;
    put(players, "A", start);
    // A is gone at this call even though no report came between: silence alone removes nothing
    // until removal runs.
    players.removeStalePlayers(start + 1h); // no update came for an hour: nothing ran until now
    put(players, "B", start + 1h);
    players.removeStalePlayers(start + 1h);
    EXPECT_EQ(players.players().count("A"), 0u);
    EXPECT_EQ(players.players().count("B"), 1u);
}

TEST(PlayerTable, EachRemovalFindsWhatHasGoneStaleSinceTheLast)
{
    const PlayerClock::time_point start = PlayerClock::now();
    PlayerTable players;
    put(players, "A", start);
    put(players, "B", start + 5s);
    put(players, "C", start + 9s);
    const struct
    {
        PlayerClock::duration at;
        std::size_t left;
    } steps[] = {{10s, 3}, {10s + 1ns, 2}, {14s, 2}, {15s, 2}, {15s + 1ns, 1}, {19s + 1ns, 0}};
    for (const auto& step : steps)
    {
        players.removeStalePlayers(start + step.at);
        EXPECT_EQ(players.players().size(), step.left) << step.at.count() << " ns";
    }
    put(players, "D", start + 30s);
    players.removeStalePlayers(start + 40s);
    EXPECT_EQ(players.players().size(), 1u);
    players.removeStalePlayers(start + 40s + 1ns);
    EXPECT_EQ(players.players().size(), 0u);
    // The table is empty here, so this checks that the empty answer also matches the library's.
    EXPECT_EQ(rendered(players), viaLibrary(players));
}

TEST(PlayerTable, ReportsOverwriteOneRecordPerExactName)
{
    const PlayerClock::time_point now = PlayerClock::now();
    PlayerTable players;
    put(players, "Bot", now, 1, 2, 3);
    put(players, "Bot", now + 1s, 4294967295u, 0, 7);
    put(players, "bot", now);
    put(players, " Bot", now);
    // Matching is exact, so "bot", " Bot" and the empty name make three more records beside "Bot",
    // four in all.
    put(players, "", now);

    ASSERT_EQ(players.players().size(), 4u);
    const PlayerRecord& bot = players.players().at("Bot");
    // The second report replaced every field, including the largest UInt32 coordinate and the
    // later time.
    EXPECT_EQ(bot.x, 4294967295u);
    EXPECT_EQ(bot.y, 0u);
    EXPECT_EQ(bot.z, 7u);
    EXPECT_EQ(bot.lastUpdate, now + 1s);
    EXPECT_EQ(rendered(players), viaLibrary(players));
}

TEST(PlayerTable, AnswerMatchesTheLibraryWriterByteForByte)
{
    std::mt19937 random(20261212);
    // These pieces mix characters JSON must escape with control and non-ASCII bytes. A third of
    // the pieces below are any byte at all, so escaping is compared across the whole byte range.
    const std::string specials[] = {"\"",
                                    "\\",
                                    "/",
                                    "\b",
                                    "\f",
                                    "\n",
                                    "\r",
                                    "\t",
                                    "\x01",
                                    "\x1f",
                                    "\x7f",
                                    "\xc3\xa9",
                                    "\xe2\x82\xac",
                                    "\xf0\x9f\x98\x80",
                                    "\xff",
                                    "\xc3",
                                    "\xed\xa0\x80",
                                    "a",
                                    "Z",
                                    " ",
                                    "0"};
    std::uniform_int_distribution<Poco::UInt32> coordinate;
    for (int round = 0; round < 200; ++round)
    {
        PlayerTable players;
        // Player counts cycle from 0 to 11, so empty and single-player answers are compared too.
        const int count = round % 12;
        for (int i = 0; i < count; ++i)
        {
            std::string name;
            const int pieces = static_cast<int>(random() % 6);
            for (int p = 0; p < pieces; ++p)
            {
                if (random() % 3 == 0)
                    name += static_cast<char>(random() % 256);
                else
                    name += specials[random() % std::size(specials)];
            }
            // y below 10 and z alternating between 0 and the largest value give numbers of very
            // different widths.
            put(players, name, PlayerClock::now(), coordinate(random), coordinate(random) % 10,
                i % 2 ? 0u : 4294967295u);
        }
        ASSERT_EQ(rendered(players), viaLibrary(players)) << "round " << round;
    }
}

TEST(PlayerTable, AnswerFollowsTheTableThroughNewcomersMovesAndForgetting)
{
    // Whole answers between every kind of change, the map growing through its rehashes and
    // shrinking again: each must list the players as the library does, in the map's order.
    std::mt19937 random(20261214);
    const PlayerClock::time_point start = PlayerClock::now();
    PlayerTable players;
    PlayerClock::time_point now = start;
    for (int step = 0; step < 3000; ++step)
    {
        now += 10ms;
        const std::string name = "bot" + std::to_string(random() % 400);
        switch (random() % 4)
        {
        case 0:
        case 1:
            put(players, name, now, random() % 1000, random() % 1000000, random());
            break;
        case 2: // some of the oldest fall silent
            // The cutoff lies up to 3 s before now, so players silent longer than a random 0 to
            // 2999 ms are dropped. This shrinks the map between growth spurts.
            players.removeStalePlayers(now + 10s - std::chrono::milliseconds(random() % 3000));
            break;
        default:
            break;
        }
        if (step % 7 == 0)
        {
            // Comparing on every seventh step is enough to catch each kind of change as it builds
            // up.
            ASSERT_EQ(rendered(players), viaLibrary(players)) << "step " << step;
        }
    }
    EXPECT_GT(players.size(), 0u);
}
