// Reads that copy their players under the world's lock and build their answers outside it.
#include "TestHttp.h"
#include "TestStream.h"
#include "world/PlayerTable.h"
#include "world/SharedAnswer.h"
#include "world/World.h"
#include "world/WorldLimits.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace
{

// Names in the order an answer lists them, with their coordinates; fails on a broken answer.
std::vector<std::pair<std::string, std::string>> listed(const std::string& body)
{
    Poco::JSON::Parser parser;
    const auto pArray = parser.parse(body).extract<Poco::JSON::Array::Ptr>();
    std::vector<std::pair<std::string, std::string>> players;
    for (std::size_t i = 0; i < pArray->size(); ++i)
    {
        const auto pObject = pArray->getObject(static_cast<unsigned>(i));
        players.emplace_back(pObject->getValue<std::string>("PlayerName"),
                             pObject->getValue<std::string>("X") + "," + pObject->getValue<std::string>("Y") +
                                 "," + pObject->getValue<std::string>("Z"));
    }
    return players;
}

// A world and a bare table holding the same players: the table's own search, under no lock
// at all, is what the world's answers must match.
struct Twins
{
    explicit Twins(std::size_t players) : world(players + 10) {}
    void add(const std::string& name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z)
    {
        // A near report answers a handful: filling thousands stays well within the 10 s a
        // player is kept, even under a sanitizer, so the world forgets none of them.
        std::string answer;
        ASSERT_EQ(world.accept(makeReport(name, x, y, z), answer, Reach{0, 1}), World::Outcome::Stored);
        table.store(makeReport(name, x, y, z), PlayerClock::now());
    }
    World world;
    PlayerTable table;
};

void fill(Twins& twins, std::size_t count)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<Poco::UInt32> spread(1000, 1100);
    for (std::size_t i = 0; i < count; ++i)
    {
        // Names that sort differently written than raw, and many equal distances.
        const std::string name = (i % 3 == 0 ? "q\"" : i % 3 == 1 ? "Q\\" : "p") + std::to_string(i);
        twins.add(name, spread(random) / 10 * 10, spread(random) / 10 * 10, 1000);
    }
}

// Reports of another node, stored as silent for longer than a player is kept: the next look
// at the table forgets them. The i-th is named prefix + i and stands at at(i). Gives how
// many were stored.
std::size_t storeSilent(World& world, const std::string& prefix, std::size_t count,
                        const std::function<Point(std::size_t)>& at)
{
    std::vector<RemoteReport> batch;
    for (std::size_t i = 0; i < count; ++i)
    {
        const Point point = at(i);
        RemoteReport remote;
        remote.report = makeReport(prefix + std::to_string(i), point.x, point.y, point.z);
        remote.stamp = Stamp{1, 1};
        batch.push_back(std::move(remote));
    }
    return world.applyRemote(batch, PlayerClock::now() - WorldLimits().forgetAfter - std::chrono::seconds(1))
        .stored;
}

// A shared answer's two steps for an answer already known.
SharedAnswer::Take fixed(const std::string& body)
{
    return [body] { return SharedAnswer::Build([body] { return body; }); };
}

} // namespace

TEST(ReadsOffTheLock, NearAnswersSortedOutsideTheLockMatchTheTablesOwn)
{
    // Few players: the index finds them under the lock; many: the roster is copied. Both
    // sort outside it and must give the table's own order, ties by reporter then name.
    for (const std::size_t count : {std::size_t(300), World::TAKE_ROSTER_PAST * 2})
    {
        Twins twins(count);
        fill(twins, count);
        struct Case
        {
            Point centre;
            Reach reach;
        } cases[] = {
            {{1050, 1050, 1000}, {30, 10}},   {{1050, 1050, 1000}, {30, 1}},
            {{1000, 1000, 1000}, {100, 50}},  {{1050, 1050, 1000}, {200, 5000}},
            {{0, 0, 0}, {4294967295u, 1000}}, {{1050, 1050, 1000}, {0, 3}},
        };
        for (const Case& c : cases)
        {
            std::string fromWorld;
            std::string fromTable;
            std::vector<PlayerTable::Found> found;
            twins.world.peek(fromWorld, ReachFrom{c.centre, c.reach});
            twins.table.renderNear(c.centre, c.reach, nullptr, fromTable, found);
            EXPECT_EQ(fromWorld, fromTable)
                << count << " players, radius " << c.reach.radius << " limit " << c.reach.limit;
        }
        // A report with a limit: the reporter first among those equally near.
        for (const Reach reach : {Reach{40, 7}, Reach{4294967295u, 20}})
        {
            std::string fromWorld;
            std::string fromTable;
            std::vector<PlayerTable::Found> found;
            ASSERT_EQ(twins.world.accept(makeReport("zz", 1050, 1050, 1000), fromWorld, reach),
                      World::Outcome::Stored);
            const PlayerEntry* pReporter =
                twins.table.store(makeReport("zz", 1050, 1050, 1000), PlayerClock::now());
            twins.table.renderNear({1050, 1050, 1000}, reach, pReporter, fromTable, found);
            EXPECT_EQ(fromWorld, fromTable) << count << " players, radius " << reach.radius;
            EXPECT_EQ(listed(fromWorld).front().first, "zz");
        }
        // Without a limit, in no particular order: the same players.
        for (const Poco::UInt32 radius : {Poco::UInt32(30), Poco::UInt32(4294967295u)})
        {
            std::string fromWorld;
            std::string fromTable;
            std::vector<PlayerTable::Found> found;
            twins.world.peek(fromWorld, ReachFrom{{1050, 1050, 1000}, {radius, 0}});
            twins.table.renderNear({1050, 1050, 1000}, {radius, 0}, nullptr, fromTable, found);
            auto a = listed(fromWorld);
            auto b = listed(fromTable);
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b) << count << " players, radius " << radius;
        }
    }
}

TEST(ReadsOffTheLock, WholeReadsAgreeWithTheTableWhileReportsGoOn)
{
    // Every report moves its player to (k, k, k): an answer that read a text being replaced
    // or freed would break the JSON or mix coordinates. Each reader checks every answer.
    // Enough players that the whole answer is joined outside the lock.
    const std::size_t count = 1000;
    World world(count);
    std::string answer;
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(world.accept(makeReport("p" + std::to_string(i), 0, 0, 0), answer), World::Outcome::Stored);

    std::atomic<bool> done{false};
    std::vector<std::thread> reporters;
    for (unsigned t = 0; t < 2; ++t)
    {
        reporters.emplace_back(
            [&, t]
            {
                std::string answer;
                for (Poco::UInt32 k = 1; k < 3000; ++k)
                {
                    const std::string name = "p" + std::to_string((k * 7 + t) % count);
                    // Names padded differently each time, so texts change size and move.
                    std::optional<Reach> reach;
                    if (k % 5 == 0)
                        reach = Reach{4294967295u, 10};
                    world.accept(makeReport(name, k, k, k), answer, reach);
                }
            });
    }
    std::atomic<int> failures{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 2; ++t)
    {
        readers.emplace_back(
            [&, t]
            {
                while (!done.load())
                {
                    std::string body;
                    if (t == 0)
                        world.peek(body);
                    else
                        world.peek(body, ReachFrom{{0, 0, 0}, {4294967295u, 50}});
                    const auto players = listed(body);
                    std::set<std::string> names;
                    for (const auto& [name, at] : players)
                    {
                        names.insert(name);
                        const std::string k = at.substr(0, at.find(','));
                        if (at != k + "," + k + "," + k)
                            ++failures;
                    }
                    if (names.size() != players.size() || (t == 0 && players.size() != count))
                        ++failures;
                    for (const World::PlayerView& player : world.listPlayers())
                    {
                        if (player.x != player.y || player.y != player.z || player.writtenName[0] != 'p')
                            ++failures;
                    }
                    ++reads;
                }
            });
    }
    for (std::thread& reporter : reporters)
        reporter.join();
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // Afterwards the reads show the table exactly as the reports left it.
    std::string whole;
    world.peek(whole);
    std::string reported;
    world.accept(makeReport("p0", 5, 5, 5), reported);
    auto a = listed(whole);
    auto b = listed(reported);
    for (auto& player : a)
    {
        if (player.first == "p0")
            player.second = "5,5,5";
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(world.readLockHolds().count, std::size_t(reads.load()) * 2 + 1);
}

TEST(ReadsOffTheLock, TextsAReaderMaySeeOutliveTheirReplacement)
{
    PlayerTable players;
    const PlayerClock::time_point now = PlayerClock::now();
    players.store(makeReport("a", 1, 1, 1), now);
    players.store(makeReport("b", 2, 2, 2), now);
    // No reader yet: a replaced text goes back to the report, to be freed after the lock.
    Report again = makeReport("a", 3, 3, 3);
    players.store(std::move(again), now);
    EXPECT_FALSE(again.text.empty());

    std::shared_ptr<ReadEra> pSpare = std::make_shared<ReadEra>();
    std::shared_ptr<ReadEra> pDrop;
    std::vector<PlayerTable::Sighting> seen;
    for (std::size_t i = 0; i < players.roster().size(); ++i)
        seen.push_back(players.roster()[i]);
    std::vector<std::string> texts;
    for (const PlayerTable::Sighting& sighting : seen)
        texts.emplace_back(sighting.pText, sighting.textSize);
    TextHold hold = players.holdTexts(pSpare, pDrop);
    ASSERT_TRUE(hold);

    // A reader holds the era: replaced and forgotten texts are parked, not freed.
    Report moved = makeReport("a", 4, 4, 4);
    players.store(std::move(moved), now);
    EXPECT_TRUE(moved.text.empty());
    players.removeStalePlayers(now + std::chrono::hours(1));
    EXPECT_EQ(players.size(), 0u);
    ASSERT_EQ(hold->retired.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(std::string(seen[i].pText, seen[i].textSize), texts[i]);

    // A later reader begins a new era; the old one lives while the first reader holds it.
    std::shared_ptr<ReadEra> pSpare2 = std::make_shared<ReadEra>();
    std::shared_ptr<ReadEra> pDrop2;
    TextHold later = players.holdTexts(pSpare2, pDrop2);
    EXPECT_NE(later.era(), hold.era());
    EXPECT_EQ(pDrop2, hold.era());
    std::weak_ptr<const ReadEra> first = hold.era();
    pDrop2.reset();
    hold.reset();
    EXPECT_TRUE(first.expired());
    // The later reader alone: a new report's old text is parked in its era.
    players.store(makeReport("c", 1, 1, 1), now);
    Report c = makeReport("c", 2, 2, 2);
    players.store(std::move(c), now);
    EXPECT_EQ(later->retired.size(), 1u);
    later.reset();
    Report c2 = makeReport("c", 3, 3, 3);
    players.store(std::move(c2), now);
    EXPECT_FALSE(c2.text.empty()) << "no reader left: freed after the lock as before";
}

TEST(ReadsOffTheLock, RosterFollowsTheTable)
{
    PlayerTable players;
    const PlayerClock::time_point now = PlayerClock::now();
    for (int i = 0; i < 50; ++i)
        players.store(makeReport("p" + std::to_string(i), Poco::UInt32(i), 0, 0),
                      now + std::chrono::seconds(i % 5));
    players.useIndex();
    players.store(makeReport("p3", 77, 78, 79), now + std::chrono::seconds(4));
    // The first fourth of them go quiet; the roster swaps its last ones into their places.
    players.removeStalePlayers(now + players.forgetAfter() + std::chrono::milliseconds(1500));
    ASSERT_EQ(players.roster().size(), players.size());
    for (const auto& player : players.players())
    {
        const PlayerTable::Sighting sighting = players.sightingOf(player);
        EXPECT_EQ(std::string(sighting.pText, sighting.textSize), player.second.text);
        EXPECT_EQ(sighting.at.x, player.second.x);
        EXPECT_EQ(sighting.at.y, player.second.y);
        EXPECT_EQ(sighting.lastUpdate, player.second.lastUpdate);
    }
    EXPECT_EQ(players.sightingOf(*players.players().find("p3")).at.z, 79u);
}

TEST(ReadsOffTheLock, ARosterTakenStaysAsItWasWhileTheTableChanges)
{
    // Past a few chunks, so that moves, newcomers and the swap on erase cross them.
    const std::size_t count = Roster::CHUNK * 3 + 17;
    PlayerTable players;
    const PlayerClock::time_point now = PlayerClock::now();
    for (std::size_t i = 0; i < count; ++i)
        players.store(makeReport("p" + std::to_string(i), Poco::UInt32(i), 1, 1),
                      now + std::chrono::seconds(i % 2));
    const auto sightings = [](const auto& roster)
    {
        std::vector<std::tuple<std::string, Poco::UInt32, Poco::UInt32>> all;
        for (std::size_t i = 0; i < roster.size(); ++i)
            all.emplace_back(std::string(roster[i].pText, roster[i].textSize), roster[i].at.x,
                             roster[i].at.y);
        return all;
    };
    std::shared_ptr<ReadEra> pSpare = std::make_shared<ReadEra>();
    std::shared_ptr<ReadEra> pDrop;
    Roster::View taken;
    players.shareRoster(taken);
    const TextHold hold = players.holdTexts(pSpare, pDrop);
    const auto before = sightings(taken);
    ASSERT_EQ(before.size(), count);

    // Moves in every chunk, newcomers, and half the players forgotten (every other one).
    for (std::size_t i = 0; i < count; i += 97)
        players.store(makeReport("p" + std::to_string(i), 5, 5, 5), now + std::chrono::seconds(1));
    for (std::size_t i = 0; i < 40; ++i)
        players.store(makeReport("new" + std::to_string(i), 6, 6, 6), now + std::chrono::seconds(1));
    players.removeStalePlayers(now + players.forgetAfter() + std::chrono::milliseconds(500));
    EXPECT_EQ(sightings(taken), before);

    // The table's own roster follows the table, through the copies it made.
    ASSERT_EQ(players.roster().size(), players.size());
    for (const auto& player : players.players())
    {
        const PlayerTable::Sighting sighting = players.sightingOf(player);
        EXPECT_EQ(std::string(sighting.pText, sighting.textSize), player.second.text);
        EXPECT_EQ(sighting.at.x, player.second.x);
    }
    // A second reader takes the roster as it is now.
    Roster::View later;
    players.shareRoster(later);
    EXPECT_EQ(later.size(), players.size());
    EXPECT_NE(sightings(later), before);
}

TEST(ReadsOffTheLock, AReadLeavesOutSilentPlayersItDidNotForget)
{
    // A large world gone silent at once: a read forgets a few of them under the lock, and
    // none of the rest may appear in what it answers.
    // More than a read joins under the lock: their texts are tens of bytes each.
    const std::size_t silent = World::JOIN_UNDER_LOCK_BYTES / 16;
    World world(silent + 100);
    const auto alongX = [](std::size_t i) { return Point{Poco::UInt32(i), 7, 7}; };
    ASSERT_EQ(storeSilent(world, "gone", silent, alongX), silent);
    std::string answer;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(world.accept(makeReport("here" + std::to_string(i), 7, 7, 7), answer),
                  World::Outcome::Stored);
    // The reports forgot them all; a few more silent ones come back after them.
    storeSilent(world, "late", silent, alongX);
    ASSERT_EQ(world.counts().players, silent + 5);

    const std::set<std::string> here = {"here0", "here1", "here2", "here3", "here4"};
    std::string body;
    world.peek(body);
    EXPECT_EQ(world.counts().players, silent + 5 - World::READ_FORGETS_AT_MOST);
    std::set<std::string> names;
    for (const auto& [name, at] : listed(body))
        names.insert(name);
    EXPECT_EQ(names, here);
    world.peek(body, ReachFrom{{7, 7, 7}, {4294967295u, 0}});
    EXPECT_EQ(listed(body).size(), here.size());
    world.peek(body, ReachFrom{{7, 7, 7}, {20, 10}});
    EXPECT_EQ(listed(body).size(), here.size());
    EXPECT_EQ(world.listPlayers().size(), here.size());
    for (const bool nearPoint : {false, true})
    {
        World::MapQuery query;
        if (nearPoint)
            query.reach = ReachFrom{{7, 7, 7}, {10, 0}};
        const World::MapView view = world.mapView(query);
        EXPECT_EQ(view.known, here.size()) << nearPoint;
        EXPECT_EQ(view.matched, here.size()) << nearPoint;
        EXPECT_EQ(view.players.size(), here.size()) << nearPoint;
    }
    // A report with the whole answer forgets the rest.
    ASSERT_EQ(world.accept(makeReport("here0", 7, 7, 7), answer), World::Outcome::Stored);
    EXPECT_EQ(world.counts().players, here.size());
}

TEST(ReadsOffTheLock, ANearReportForgetsAFewSilentPlayersAndLeavesTheRestOut)
{
    // Enough silent players near the point that a search past them takes the whole roster.
    const std::size_t silent = World::TAKE_ROSTER_PAST + World::READ_FORGETS_AT_MOST * 6;
    World world(silent + 100);
    const std::set<std::string> here = {"here0", "here1", "here2", "here3", "here4"};
    std::string answer;
    for (const std::string& name : here)
        ASSERT_EQ(world.accept(makeReport(name, 7, 7, 7), answer, Reach{0, 1}), World::Outcome::Stored);
    ASSERT_EQ(storeSilent(world, "gone", silent,
                          [](std::size_t i) {
                              return Point{Poco::UInt32(i % 40), 7, 7};
                          }),
              silent);

    const struct
    {
        Reach reach;
        std::size_t listed;
    } cases[] = {
        {{4294967295u, 0}, here.size()}, // the whole roster, unsorted
        {{4294967295u, 3}, 3},           // the whole roster, ranked outside the lock
        {{20, 0}, here.size()},          // found under the lock
        {{20, 3}, 3},
    };
    std::size_t known = silent + here.size();
    for (const auto& each : cases)
    {
        SCOPED_TRACE(std::to_string(each.reach.radius) + "/" + std::to_string(each.reach.limit));
        ASSERT_EQ(world.accept(makeReport("here0", 7, 7, 7), answer, each.reach), World::Outcome::Stored);
        known -= World::READ_FORGETS_AT_MOST;
        EXPECT_EQ(world.counts().players, known);
        const auto players = listed(answer);
        EXPECT_EQ(players.size(), each.listed);
        for (const auto& [name, at] : players)
            EXPECT_EQ(here.count(name), 1u) << name;
    }
    // A report with the whole answer forgets them all.
    ASSERT_EQ(world.accept(makeReport("here0", 7, 7, 7), answer), World::Outcome::Stored);
    EXPECT_EQ(world.counts().players, here.size());
    EXPECT_EQ(listed(answer).size(), here.size());
}

TEST(ReadsOffTheLock, AReadTellsTheStreamsWatchingNearOfThePlayersItForgets)
{
    // Every silent player a read forgets leaves the watch it was in, once; those the read
    // left to the reports leave at the next report.
    const std::string around = "Scout";
    const struct
    {
        const char* read;
        std::function<void(World&)> run;
    } reads[] = {
        {"whole",
         [](World& world)
         {
             std::string body;
             world.peek(body);
         }},
        {"near",
         [](World& world)
         {
             std::string body;
             world.peek(body, ReachFrom{{1000, 1000, 1000}, {100, 0}});
         }},
        {"view", [](World& world) { world.listPlayers(); }},
        {"map", [](World& world) { world.mapView(World::MapQuery{}); }},
    };
    for (const auto& read : reads)
    {
        for (const std::size_t silent : {std::size_t(3), World::READ_FORGETS_AT_MOST * 2})
        {
            SCOPED_TRACE(std::string(read.read) + " " + std::to_string(silent));
            World world(silent + 10);
            std::string answer;
            ASSERT_EQ(world.accept(makeReport(around, 1000, 1000, 1000), answer), World::Outcome::Stored);
            auto pStream = std::make_shared<TestStream>();
            world.watchNear(around, 100, pStream);
            // Reports of another node, stored as long silent: they come near, and are
            // forgotten at the next look.
            ASSERT_EQ(storeSilent(world, "gone", silent,
                                  [](std::size_t i) {
                                      return Point{Poco::UInt32(1000 + i % 50), 1000, 1000};
                                  }),
                      silent);
            ASSERT_EQ(pStream->texts().size(), silent);
            pStream->clear();

            const auto leaves = [&]
            {
                std::multiset<std::string> names;
                for (const std::string& text : pStream->texts())
                {
                    EXPECT_EQ(text.rfind("event: leave\n", 0), 0u) << text;
                    names.insert(text);
                }
                return names;
            };
            read.run(world);
            const std::size_t forgotten = silent + 1 - world.counts().players;
            EXPECT_GE(forgotten, std::min(silent, World::READ_FORGETS_AT_MOST));
            EXPECT_EQ(leaves().size(), forgotten);

            ASSERT_EQ(world.accept(makeReport(around, 1000, 1000, 1000), answer), World::Outcome::Stored);
            EXPECT_EQ(world.counts().players, 1u);
            const std::multiset<std::string> all = leaves();
            EXPECT_EQ(all.size(), silent);
            EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), silent) << "each leaves once";
        }
    }
}

TEST(SharedAnswer, BuiltOnceForReadersWithinItsAge)
{
    using namespace std::chrono_literals;
    const SharedAnswer::Clock::time_point t0 = SharedAnswer::Clock::now();
    int builds = 0;
    const auto build = [&]
    {
        const int n = ++builds;
        return SharedAnswer::Build([n] { return "answer " + std::to_string(n); });
    };
    struct Step
    {
        SharedAnswer::Clock::duration at;
        std::string body;
        bool shared;
        SharedAnswer::Clock::duration age;
    } steps[] = {
        {0ms, "answer 1", false, 0ms},   {40ms, "answer 1", true, 40ms},  {99ms, "answer 1", true, 99ms},
        {100ms, "answer 2", false, 0ms}, {150ms, "answer 2", true, 50ms}, {1s, "answer 3", false, 0ms},
    };
    SharedAnswer answer(100ms, 0);
    for (const Step& step : steps)
    {
        const SharedAnswer::Given given = answer.get(t0 + step.at, build);
        EXPECT_EQ(*given.pBody, step.body) << step.at.count();
        EXPECT_EQ(given.shared, step.shared) << step.at.count();
        EXPECT_EQ(given.age, step.age) << step.at.count();
    }
    EXPECT_EQ(answer.served(), 3u);

    // An age of 0 shares nothing.
    SharedAnswer never(0ms, 0);
    EXPECT_EQ(*never.get(t0, build).pBody, "answer 4");
    EXPECT_EQ(*never.get(t0, build).pBody, "answer 5");
    EXPECT_EQ(never.served(), 0u);

    // Nor does an answer smaller than the least worth sharing.
    SharedAnswer large(100ms, 9);
    EXPECT_EQ(*large.get(t0, build).pBody, "answer 6");
    EXPECT_EQ(*large.get(t0 + 1ms, build).pBody, "answer 7");
    EXPECT_EQ(*large.get(t0 + 2ms, fixed("long answer")).pBody, "long answer");
    EXPECT_EQ(*large.get(t0 + 3ms, build).pBody, "long answer");
}

TEST(SharedAnswer, ReadersWhileOneBuildsGetTheOneBeforeAndABuildThatFailsIsNotKept)
{
    using namespace std::chrono_literals;
    const SharedAnswer::Clock::time_point t0 = SharedAnswer::Clock::now();
    SharedAnswer answer(100ms, 0);
    answer.get(t0, fixed("old"));
    // While the next is being built, a reader is given the old one rather than wait.
    SharedAnswer::Given during;
    const SharedAnswer::Given built = answer.get(t0 + 200ms,
                                                 [&]
                                                 {
                                                     return SharedAnswer::Build(
                                                         [&]
                                                         {
                                                             during = answer.get(t0 + 201ms, fixed("x"));
                                                             return std::string("new");
                                                         });
                                                 });
    EXPECT_EQ(*built.pBody, "new");
    EXPECT_EQ(*during.pBody, "old");
    EXPECT_TRUE(during.shared);
    EXPECT_EQ(during.age, 201ms);
    EXPECT_THROW(answer.get(t0 + 400ms, []() -> SharedAnswer::Build { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(*answer.get(t0 + 401ms, fixed("again")).pBody, "again");
}

TEST(SharedAnswer, PastItsAgeReadersGetTheOneBeforeWhileTheNextIsBuiltInTheBackground)
{
    using namespace std::chrono_literals;
    const SharedAnswer::Clock::time_point t0 = SharedAnswer::Clock::now();
    std::vector<std::function<void()>> jobs;
    int builds = 0;
    // Each build takes 30 ms of real time: readers may be given the one before up to two
    // builds past its age.
    const auto build = [&]
    {
        return SharedAnswer::Build(
            [&]
            {
                std::this_thread::sleep_for(30ms);
                return "answer " + std::to_string(++builds);
            });
    };
    SharedAnswer answer(100ms, 0);
    answer.refreshWith(
        [&](std::function<void()> job)
        {
            jobs.push_back(std::move(job));
            return true;
        });
    EXPECT_EQ(*answer.get(t0, build).pBody, "answer 1");
    // Past its age: the reader is given it at once and the next is left to the background.
    const SharedAnswer::Given stale = answer.get(t0 + 110ms, build);
    EXPECT_EQ(*stale.pBody, "answer 1");
    EXPECT_EQ(stale.age, 110ms);
    ASSERT_EQ(jobs.size(), 1u);
    // Until it is built, readers get the one before, and no second build is asked for.
    EXPECT_EQ(*answer.get(t0 + 500ms, build).pBody, "answer 1");
    EXPECT_EQ(jobs.size(), 1u);
    // Dated when the reader that found it old took the world for it.
    jobs.front()();
    const SharedAnswer::Given next = answer.get(t0 + 130ms, build);
    EXPECT_EQ(*next.pBody, "answer 2");
    EXPECT_EQ(next.age, 20ms);
    // Long past its age (after a quiet while), the reader builds the world as it is now.
    const SharedAnswer::Given fresh = answer.get(t0 + 10s, build);
    EXPECT_EQ(*fresh.pBody, "answer 3");
    EXPECT_FALSE(fresh.shared);
    EXPECT_EQ(jobs.size(), 1u);

    // Where the job cannot be taken, the reader builds it.
    SharedAnswer refused(100ms, 0);
    refused.refreshWith([](std::function<void()>) { return false; });
    refused.get(t0, build);
    EXPECT_EQ(*refused.get(t0 + 110ms, build).pBody, "answer 5");
}

TEST(SharedAnswer, ReadersThatWouldBuildOnTheirOwnThreadWaitForTheBackgroundsBuild)
{
    using namespace std::chrono_literals;
    const SharedAnswer::Clock::time_point t0 = SharedAnswer::Clock::now();
    std::vector<std::function<void()>> jobs;
    int builds = 0;
    const auto build = [&]
    { return SharedAnswer::Build([&] { return "answer " + std::to_string(++builds); }); };
    // A reader that waits records what it is given; a wait asked for twice fails.
    struct Reader
    {
        bool asked = false;
        std::vector<std::string> given;
        SharedAnswer::Wait wait()
        {
            return [this]() -> SharedAnswer::Give
            {
                EXPECT_FALSE(asked);
                asked = true;
                return [this](SharedAnswer::Body pBody) { given.push_back(pBody ? *pBody : "none"); };
            };
        }
    };
    SharedAnswer answer(100ms, 0);
    answer.refreshWith(
        [&](std::function<void()> job)
        {
            jobs.push_back(std::move(job));
            return true;
        });
    // The first answer of all is built where it is asked for.
    Reader first;
    EXPECT_EQ(*answer.get(t0, build, first.wait()).pBody, "answer 1");
    EXPECT_FALSE(first.asked);

    // After a quiet while the reader takes the world and waits for the build off its thread;
    // so does a reader that comes while it is built, and both are given the same answer.
    Reader late, during;
    EXPECT_EQ(answer.get(t0 + 10s, build, late.wait()).pBody, nullptr);
    EXPECT_EQ(answer.get(t0 + 10s + 1ms, build, during.wait()).pBody, nullptr);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(late.given.empty());
    jobs.front()();
    EXPECT_EQ(late.given, std::vector<std::string>{"answer 2"});
    EXPECT_EQ(during.given, std::vector<std::string>{"answer 2"});
    // And the next readers share it.
    const SharedAnswer::Given next = answer.get(t0 + 10s + 50ms, build);
    EXPECT_EQ(*next.pBody, "answer 2");
    EXPECT_TRUE(next.shared);

    // A build that fails gives the waiting reader nothing; the next one tries again.
    Reader failed;
    EXPECT_EQ(answer
                  .get(
                      t0 + 20s,
                      []() -> SharedAnswer::Build { return []() -> std::string { throw std::bad_alloc(); }; },
                      failed.wait())
                  .pBody,
              nullptr);
    ASSERT_EQ(jobs.size(), 2u);
    jobs.back()();
    EXPECT_EQ(failed.given, std::vector<std::string>{"none"});
    Reader again;
    EXPECT_EQ(answer.get(t0 + 20s + 1ms, build, again.wait()).pBody, nullptr);
    ASSERT_EQ(jobs.size(), 3u);
    jobs.back()();
    EXPECT_EQ(again.given, std::vector<std::string>{"answer 3"});

    // Without a background thread to build it, the reader builds it and is given it at once.
    SharedAnswer alone(100ms, 0);
    Reader mine;
    alone.get(t0, build, mine.wait());
    EXPECT_EQ(*alone.get(t0 + 10s, build, mine.wait()).pBody, "answer 5");
    EXPECT_FALSE(mine.asked);
}
