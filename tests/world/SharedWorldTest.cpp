/*
 * These tests check how World merges player reports from other nodes with its own. They cover
 * which report wins, how local reports are stamped and handed to a sink, when remote reports
 * expire, and how the player cap applies to remote batches. The helpers build single-report
 * batches and read a player's position back through peek.
 */
#include "TestHttp.h"
#include "world/World.h"

#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace
{

// Keeps every report World hands over, so a test can count and inspect what would be shared with
// other nodes.
class RecordingSink : public ReportSink
{
public:
    void accepted(SharedReport&& report) override { reports.push_back(std::move(report)); }
    std::vector<SharedReport> reports;
};

// Builds a report with y and z at 0, so it reads back as "x,0,0". The age is how long ago another
// node accepted it; zero means just now.
RemoteReport remote(const std::string& name, Poco::UInt32 x, Stamp stamp,
                    PlayerClock::duration age = PlayerClock::duration::zero())
{
    RemoteReport report;
    report.report = makeReport(name, x, 0, 0);
    report.stamp = stamp;
    report.age = age;
    return report;
}

// Wraps one report in a batch applied at the current clock time, so the counters in Applied
// describe that report alone.
World::Applied apply(World& world, RemoteReport report)
{
    std::vector<RemoteReport> batch;
    batch.push_back(std::move(report));
    return world.applyRemote(batch, PlayerClock::now());
}

// Returns the "x,y,z" text peek lists for the name, or an empty string when the player is not
// listed, for example after expiry or refusal.
std::string shown(World& world, const std::string& name)
{
    std::string answer;
    world.peek(answer);
    const auto players = listedPlayers(answer);
    const auto it = players.find(name);
    return it == players.end() ? "" : it->second;
}

} // namespace

// A fresh World per case means the held report is the only one the incoming report is compared
// with.
TEST(SharedWorld, ReportsOfOnePlayerAreOrderedByStampThenNodeWhateverTheirArrival)
{
    struct Case
    {
        Stamp held;
        Stamp incoming;
        bool wins;
    } cases[] = {
        {{1000, 5}, {1001, 1}, true},                                 // later
        {{1000, 5}, {999, 9}, false},                                 // earlier, whatever the node
        {{1000, 5}, {1000, 6}, true},                                 // a tie goes to the higher node
        {{1000, 5}, {1000, 4}, false}, {{1000, 5}, {1000, 5}, false}, // the same report again changes nothing
    };
    for (const Case& c : cases)
    {
        World world(10);
        ASSERT_EQ(apply(world, remote("Bot", 1, c.held)).stored, 1u);
        const World::Applied applied = apply(world, remote("Bot", 2, c.incoming));
        EXPECT_EQ(applied.stored, c.wins ? 1u : 0u) << c.incoming.at << '/' << c.incoming.node;
        EXPECT_EQ(applied.older, c.wins ? 0u : 1u);
        EXPECT_EQ(shown(world, "Bot"), c.wins ? "2,0,0" : "1,0,0");
    }
}

// The local stamp must order after the replaced remote one even when the remote node's clock runs
// ahead, so other nodes keep the local report too.
TEST(SharedWorld, ALocalReportAlwaysWinsHereAndIsStampedPastTheOneItReplaces)
{
    World world(10);
    RecordingSink sink;
    world.share(&sink, 7);
    // Another node whose clock runs an hour ahead reported the player last.
    const Poco::Int64 ahead =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
            .count();
    ASSERT_EQ(apply(world, remote("Bot", 1, {ahead, 9})).stored, 1u);
    EXPECT_TRUE(sink.reports.empty()) << "another node's report is not passed on again";

    std::string answer;
    ASSERT_EQ(world.accept(makeReport("Bot", 2, 3, 4), answer), World::Outcome::Stored);
    EXPECT_EQ(listedPlayers(answer).at("Bot"), "2,3,4");
    ASSERT_EQ(sink.reports.size(), 1u);
    const SharedReport& told = sink.reports.back();
    EXPECT_EQ(told.name, "Bot");
    EXPECT_EQ(told.x, 2u);
    // The wall clock is behind the held stamp, so the new stamp is the held one plus one, carrying
    // the node id 7 given to share.
    EXPECT_EQ(told.stamp.at, ahead + 1);
    EXPECT_EQ(told.stamp.node, 7u);
    // So every node that gets both keeps this one, whichever came first.
    EXPECT_EQ(apply(world, remote("Bot", 1, {ahead, 9})).older, 1u);
    EXPECT_EQ(shown(world, "Bot"), "2,3,4");

    // A near report is shared the same way; a new player gets the wall clock's time.
    const std::optional<Reach> reach = Reach{100, 0};
    ASSERT_EQ(world.accept(makeReport("Other", 5, 5, 5), answer, reach), World::Outcome::Stored);
    ASSERT_EQ(sink.reports.size(), 2u);
    EXPECT_EQ(sink.reports.back().name, "Other");
    // With no earlier report for this player, the stamp comes from the wall clock, which lies
    // below ahead but above zero.
    EXPECT_LT(sink.reports.back().stamp.at, ahead);
    EXPECT_GT(sink.reports.back().stamp.at, 0);

    // A stamp at the end of the range (forged, or a clock gone wrong) is not passed by
    // wrapping round to the start of it.
    const Poco::Int64 last = std::numeric_limits<Poco::Int64>::max();
    ASSERT_EQ(apply(world, remote("Bot", 1, {last, 9})).stored, 1u);
    ASSERT_EQ(world.accept(makeReport("Bot", 3, 3, 3), answer), World::Outcome::Stored);
    // Adding one to the maximum would overflow, so the stamp stays at the maximum instead.
    EXPECT_EQ(sink.reports.back().stamp.at, last);
    // Removing this report leaves two, and the check below expects that count to stay unchanged.
    sink.reports.pop_back();

    // Detaching the sink does not stop local reports from being stored.
    world.share(nullptr, 0);
    ASSERT_EQ(world.accept(makeReport("Bot", 6, 6, 6), answer), World::Outcome::Stored);
    EXPECT_EQ(sink.reports.size(), 2u) << "no report reaches a sink once it is gone";
}

TEST(SharedWorld, ARemoteReportIsForgottenTenSecondsAfterItWasAcceptedElsewhere)
{
    World world(10);
    const auto now = PlayerClock::now();
    std::vector<RemoteReport> batch;
    batch.push_back(remote("Fresh", 1, {1, 1}));
    // At 9000 ms the report is stored, and its silence counts that age. At 10001 ms it is already
    // past ten seconds and is refused.
    batch.push_back(remote("Older", 2, {1, 1}, std::chrono::milliseconds(9000)));
    batch.push_back(remote("Gone", 3, {1, 1}, std::chrono::milliseconds(10001)));
    const World::Applied applied = world.applyRemote(batch, now);
    EXPECT_EQ(applied.stored, 2u);
    EXPECT_EQ(applied.refused, 1u);
    EXPECT_EQ(shown(world, "Fresh"), "1,0,0");
    EXPECT_EQ(shown(world, "Older"), "2,0,0");
    EXPECT_EQ(shown(world, "Gone"), "");
    for (const World::PlayerView& player : world.listPlayers())
    {
        if (player.writtenName == "Older")
        {
            EXPECT_GE(player.secondsSilent, 9.0);
        }
    }

    // Past 10 s from its acceptance, whatever the arrival here.
    std::this_thread::sleep_until(now + std::chrono::milliseconds(1100));
    EXPECT_EQ(shown(world, "Older"), "");
    EXPECT_EQ(shown(world, "Fresh"), "1,0,0");
}

// With a cap of 2, b takes the free slot and c is refused as a new player. The known player a is
// still updated, and its maximum stamp beats its local one.
TEST(SharedWorld, RemoteReportsRespectTheTableCap)
{
    World world(2);
    std::string answer;
    ASSERT_EQ(world.accept(makeReport("a", 1, 1, 1), answer), World::Outcome::Stored);
    std::vector<RemoteReport> batch;
    batch.push_back(remote("b", 1, {1, 1}));
    batch.push_back(remote("c", 1, {1, 1}));
    batch.push_back(remote("a", 9, {std::numeric_limits<Poco::Int64>::max(), 1}));
    const World::Applied applied = world.applyRemote(batch, PlayerClock::now());
    EXPECT_EQ(applied.stored, 2u); // b, and a known player
    EXPECT_EQ(applied.refused, 1u);
    EXPECT_EQ(world.counts().players, 2u);
    EXPECT_EQ(shown(world, "a"), "9,0,0");
}
