#include "TestStream.h"
#include "world/World.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace
{

// One enter or leave as a stream got it: "enter Name x,y,z you x,y,z" or "leave Name".
std::string describe(const std::string& text)
{
    const std::size_t nameEnd = text.find('\n');
    EXPECT_EQ(text.compare(0, 7, "event: "), 0) << text;
    const std::string name = text.substr(7, nameEnd - 7);
    EXPECT_EQ(text.compare(nameEnd + 1, 6, "data: "), 0) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    const std::string data = text.substr(nameEnd + 7, text.size() - nameEnd - 9);
    EXPECT_EQ(data.find('\n'), std::string::npos) << text;
    const auto pData = Poco::JSON::Parser().parse(data).extract<Poco::JSON::Object::Ptr>();
    std::string out = name + " " + pData->getValue<std::string>("PlayerName");
    if (name == "enter")
    {
        const auto pYou = pData->getObject("You");
        const auto at = [](const Poco::JSON::Object& object)
        {
            return object.getValue<std::string>("X") + "," + object.getValue<std::string>("Y") + "," +
                   object.getValue<std::string>("Z");
        };
        out += " " + at(*pData) + " you " + at(*pYou);
    }
    return out;
}

std::vector<std::string> taken(TestStream& stream)
{
    std::vector<std::string> out;
    for (const std::string& text : stream.texts())
        out.push_back(describe(text));
    stream.clear();
    return out;
}

// Reports as another node's, stamped in order, at a time the test chooses.
class Reporter
{
public:
    explicit Reporter(World& world) : _world(world) {}
    void report(const std::string& name, const Point& at, PlayerClock::time_point now)
    {
        std::vector<RemoteReport> batch(1);
        batch[0].report = makeReport(name, at.x, at.y, at.z);
        batch[0].stamp = {++_stamp, 1};
        _world.applyRemote(batch, now);
    }

private:
    World& _world;
    Poco::Int64 _stamp = 0;
};

std::string position(const Point& at)
{
    return std::to_string(at.x) + "," + std::to_string(at.y) + "," + std::to_string(at.z);
}

} // namespace

TEST(NearEvents, EventTextsAreOneLineOfJsonEach)
{
    EXPECT_EQ(*enterEvent("Miner \\\"01\\\"", {1, 2, 3}, {4, 5, 4294967295u}),
              "event: enter\ndata: {\"PlayerName\": \"Miner \\\"01\\\"\", \"X\": 1, \"Y\": 2, \"Z\": 3, "
              "\"You\": {\"X\": 4, \"Y\": 5, \"Z\": 4294967295}}\n\n");
    EXPECT_EQ(*leaveEvent("Scout"), "event: leave\ndata: {\"PlayerName\": \"Scout\"}\n\n");
}

TEST(NearEvents, ReportsAndTheirAnswersRaiseEnterAndLeaveWithAMarginAtTheEdge)
{
    World world(100);
    std::string answer;
    world.accept(makeReport("Scout", 1000, 1000, 1000), answer);
    world.accept(makeReport("Miner", 1050, 1000, 1000), answer);
    auto pStream = std::make_shared<TestStream>();
    world.watchNear("Scout", 100, pStream);
    EXPECT_EQ(taken(*pStream), std::vector<std::string>{"enter Miner 1050,1000,1000 you 1000,1000,1000"});

    const struct
    {
        const char* name;
        Point at;
        std::optional<Reach> reach; // how the report asks its answer
        std::vector<std::string> events;
    } steps[] = {
        // Past R but within R + R/10: no flicker.
        {"Miner", {1105, 1000, 1000}, std::nullopt, {}},
        {"Miner", {1111, 1000, 1000}, std::nullopt, {"leave Miner"}},
        {"Miner", {1100, 1000, 1000}, Reach{500, 0}, {"enter Miner 1100,1000,1000 you 1000,1000,1000"}},
        // The watcher moves away, then back.
        {"Scout", {880, 1000, 1000}, Reach{500, 3}, {"leave Miner"}},
        {"Scout", {1000, 1000, 1000}, std::nullopt, {"enter Miner 1100,1000,1000 you 1000,1000,1000"}},
        {"Digger", {1000, 1000, 1099}, Reach{10, 0}, {"enter Digger 1000,1000,1099 you 1000,1000,1000"}},
        {"Far", {5000, 1000, 1000}, std::nullopt, {}},
    };
    for (const auto& step : steps)
    {
        world.accept(makeReport(step.name, step.at.x, step.at.y, step.at.z), answer, step.reach);
        EXPECT_EQ(taken(*pStream), step.events) << step.name << " " << position(step.at);
    }
    EXPECT_EQ(world.watching().watches, 1u);
    EXPECT_EQ(world.watching().sent, 6u);

    // An ended stream is dropped at its player's next report.
    pStream->end();
    world.accept(makeReport("Scout", 1000, 1000, 1001), answer);
    EXPECT_EQ(world.watching().watches, 0u);
    EXPECT_EQ(pStream.use_count(), 1);

    // One that ended before it was watched is not taken at all.
    world.watchNear("Scout", 100, pStream);
    EXPECT_EQ(world.watching().watches, 0u);
    EXPECT_EQ(pStream.use_count(), 1);
}

namespace
{

// A random run of reports in a small world, checked against a walk over every pair.
struct WalkCase
{
    const char* what;
    unsigned seed;
    Poco::UInt32 side; // coordinates run from 0 to side
    int step;          // a move's largest change along an axis
    int jumpPercent;   // the steps on which the clock jumps 4 s, so the silent are forgotten
    std::vector<std::pair<std::string, Poco::UInt32>> first;  // watches from the start
    std::vector<std::pair<std::string, Poco::UInt32>> middle; // and from half way
    std::vector<std::size_t> endedMiddle;                     // watches whose streams end half way
    Poco::UInt64 leastSent;
};

// Random moves, teleports and silences through the reports of another node at times the
// test chooses; after each step every watch's events must be those a walk over every pair
// of players gives.
void walkOverEveryPair(const WalkCase& run)
{
    struct Known
    {
        Point at;
        PlayerClock::time_point last;
    };
    struct Watch
    {
        std::string name;
        Poco::UInt32 radius;
        std::shared_ptr<TestStream> pStream = std::make_shared<TestStream>();
        std::set<std::string> inside;
        bool ended = false;
    };

    std::mt19937 random(run.seed);
    World world(1000);
    Reporter reporter(world);
    std::map<std::string, Known> known;
    std::vector<Watch> watches;
    PlayerClock::time_point now = PlayerClock::now();
    constexpr int PLAYERS = 40;
    constexpr int STEPS = 20000;
    const auto nameOf = [](int i) { return "p" + std::to_string(i); };
    const auto within = [](const Point& a, const Point& b, Poco::UInt64 reach)
    { return distanceSquared(a, b) <= DistanceSquared(reach) * reach; };

    // What the walk says for one watch: everything that changed for it, sorted.
    const auto walk = [&](Watch& watch)
    {
        std::vector<std::string> events;
        const auto self = known.find(watch.name);
        for (auto it = watch.inside.begin(); it != watch.inside.end();)
        {
            const auto other = known.find(*it);
            if (self == known.end() || other == known.end() ||
                !within(self->second.at, other->second.at, Poco::UInt64(watch.radius) + watch.radius / 10))
            {
                events.push_back("leave " + *it);
                it = watch.inside.erase(it);
            }
            else
            {
                ++it;
            }
        }
        if (self != known.end())
        {
            for (const auto& [name, other] : known)
            {
                if (name != watch.name && watch.inside.count(name) == 0 &&
                    within(self->second.at, other.at, watch.radius))
                {
                    events.push_back("enter " + name + " " + position(other.at) + " you " +
                                     position(self->second.at));
                    watch.inside.insert(name);
                }
            }
        }
        std::sort(events.begin(), events.end());
        return events;
    };
    // Compares each watch's events with what the walk says, after the steps of walks taken.
    // An ended stream takes nothing more.
    std::vector<std::vector<std::string>> expected;
    const auto walkAll = [&]
    {
        expected.resize(watches.size());
        for (std::size_t w = 0; w < watches.size(); ++w)
        {
            const std::vector<std::string> events = walk(watches[w]);
            if (!watches[w].ended)
                expected[w].insert(expected[w].end(), events.begin(), events.end());
        }
    };
    const auto check = [&](int step)
    {
        for (std::size_t w = 0; w < watches.size(); ++w)
        {
            std::vector<std::string> got = taken(*watches[w].pStream);
            std::sort(got.begin(), got.end());
            std::sort(expected[w].begin(), expected[w].end());
            ASSERT_EQ(got, expected[w]) << run.what << ": step " << step << ", " << watches[w].name
                                        << " within " << watches[w].radius;
        }
        expected.clear();
    };
    const auto subscribe = [&](const std::string& name, Poco::UInt32 radius)
    {
        watches.push_back({name, radius, std::make_shared<TestStream>(), {}});
        world.watchNear(name, radius, watches.back().pStream);
        walkAll();
    };

    for (const auto& [name, radius] : run.first)
        subscribe(name, radius);
    check(-1);
    std::uniform_int_distribution<int> anyone(0, PLAYERS - 1);
    std::uniform_int_distribution<Poco::UInt32> coordinate(0, run.side);
    std::uniform_int_distribution<int> step(-run.step, run.step);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < STEPS; ++i)
    {
        if (i == STEPS / 2)
        {
            for (const std::size_t w : run.endedMiddle)
            {
                watches[w].pStream->end();
                watches[w].ended = true;
            }
            for (const auto& [name, radius] : run.middle)
                subscribe(name, radius);
            check(i);
        }
        // Now and then the clock jumps, and those silent past 10 s are forgotten.
        now += std::chrono::milliseconds(percent(random) < run.jumpPercent ? 4000 : 20);
        // Most reports come from the first half: the others fall silent and return.
        const int who = percent(random) < 80 ? anyone(random) % (PLAYERS / 2) : anyone(random);
        const std::string name = i == STEPS * 3 / 4 ? "nobody yet" : nameOf(who);
        Point at;
        const auto it = known.find(name);
        if (it == known.end() || percent(random) < 5)
        {
            at = {coordinate(random), coordinate(random), coordinate(random)};
        }
        else
        {
            const auto moved = [&](Poco::UInt32 value)
            { return Poco::UInt32(std::clamp<Poco::Int64>(Poco::Int64(value) + step(random), 0, run.side)); };
            at = {moved(it->second.at.x), moved(it->second.at.y), moved(it->second.at.z)};
        }
        // The table forgets first, then stores the report: a player back from silence leaves first.
        for (auto stale = known.begin(); stale != known.end();)
            stale =
                stale->second.last < now - WorldLimits().forgetAfter ? known.erase(stale) : std::next(stale);
        walkAll();
        known[name] = {at, now};
        walkAll();
        reporter.report(name, at, now);
        check(i);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    std::size_t events = 0;
    for (const Watch& watch : watches)
        events += watch.inside.size();
    EXPECT_GT(world.watching().sent, run.leastSent) << run.what;
    EXPECT_GT(events, 0u) << run.what;
}

} // namespace

TEST(NearEvents, EnterAndLeaveAgreeWithAWalkOverEveryPair)
{
    const WalkCase cases[] = {
        {"several radii on a few watchers, one not known yet",
         31,
         1000,
         60,
         2,
         {{"p0", 150}, {"p1", 300}, {"p1", 60}, {"p2", 0}, {"nobody yet", 200}},
         {{"p3", 250}, {"p0", 400}},
         {},
         2000},
        // Watchers among those that fall silent: forgotten, back, forgotten again; ended
        // streams dropped while players are inside them.
        {"watchers forgotten often, streams ended",
         7,
         1000,
         80,
         10,
         {{"p25", 200}, {"p30", 100}, {"p30", 100}, {"p5", 350}, {"p39", 1000}},
         {{"p21", 300}, {"p5", 50}},
         {1, 3},
         1000},
        // Radii near the top of the range, whose margin passes it.
        {"the whole range",
         5,
         0xFFFFFFFFu,
         300000000,
         3,
         {{"p0", 0xFFFFFFFFu}, {"p1", 3000000000u}, {"p2", 1000000000u}, {"p30", 4000000000u}},
         {{"p3", 2000000000u}},
         {2},
         1000},
    };
    for (const WalkCase& run : cases)
    {
        walkOverEveryPair(run);
        if (HasFatalFailure())
            return;
    }
}

TEST(NearEvents, WatchesOfStreamsThatEndedAreLetGoByTheNextReport)
{
    PlayerTable players;
    NearEvents events;
    players.listen(&events);
    const PlayerClock::time_point now = PlayerClock::now();
    players.store(makeReport("Scout", 1000, 1000, 1000), now);
    players.store(makeReport("Keeper", 9000, 9000, 9000), now);
    const std::function<void()> ended = events.endNotice();
    // A watcher that reported, one that never did, and one whose stream stays.
    const auto pScout = std::make_shared<TestStream>();
    const auto pGhost = std::make_shared<TestStream>();
    const auto pKeeper = std::make_shared<TestStream>();
    events.subscribe(players, "Scout", 100, pScout);
    events.subscribe(players, "Ghost", 100, pGhost);
    events.subscribe(players, "Keeper", 100, pKeeper);
    events.flush();
    ASSERT_EQ(events.watches(), 3u);

    // Their clients leave, and their players never report again.
    pScout->end();
    ended();
    pGhost->end();
    ended();
    const PlayerEntry* pMiner = players.store(makeReport("Miner", 9050, 9000, 9000), now);
    events.reported(players, pMiner);
    events.flush();
    EXPECT_EQ(events.watches(), 1u);
    EXPECT_EQ(taken(*pKeeper), std::vector<std::string>{"enter Miner 9050,9000,9000 you 9000,9000,9000"});

    pKeeper->end();
    ended();
    events.reported(players, players.store(makeReport("Miner", 9060, 9000, 9000), now));
    events.flush();
    // None left: reports pay nothing for the events again.
    EXPECT_FALSE(events.watching());
}

TEST(NearEvents, APlayerForgottenInAQuietWorldLeavesOnTheSecondsRound)
{
    World world(100);
    Reporter reporter(world);
    const PlayerClock::time_point now = PlayerClock::now();
    reporter.report("Scout", {1000, 1000, 1000}, now);
    reporter.report("Miner", {1050, 1000, 1000}, now);
    auto pStream = std::make_shared<TestStream>();
    world.watchNear("Scout", 100, pStream);
    EXPECT_EQ(taken(*pStream), std::vector<std::string>{"enter Miner 1050,1000,1000 you 1000,1000,1000"});

    // No report or read comes: the round alone forgets, once the players are silent past the rule.
    world.forgetForWatchers(now + std::chrono::seconds(5));
    EXPECT_TRUE(taken(*pStream).empty());
    world.forgetForWatchers(now + std::chrono::seconds(11));
    EXPECT_EQ(taken(*pStream), std::vector<std::string>{"leave Miner"});
    EXPECT_TRUE(world.listPlayers().empty());
}
