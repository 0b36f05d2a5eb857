#include "world/World.h"
#include "TestHttp.h"

#include <gtest/gtest.h>

TEST(World, FullTableRefusesNewNamesButKeepsServingKnownOnes)
{
    // A small table: filling the real one takes long enough under a sanitizer for the first
    // players to go stale.
    const std::size_t size = 50;
    World world(size);
    std::string answer;
    for (std::size_t i = 0; i < size; ++i)
        ASSERT_EQ(world.update(makeReport("p" + std::to_string(i), 1, 2, 3), answer), World::Update::Stored);
    EXPECT_EQ(world.update(makeReport("newcomer", 1, 2, 3), answer), World::Update::TableFull);
    EXPECT_EQ(world.counts().players, size);
    EXPECT_EQ(world.update(makeReport("p7", 9, 9, 9), answer), World::Update::Stored);
    EXPECT_EQ(listedPlayers(answer).at("p7"), "9,9,9");
    EXPECT_EQ(listedPlayers(answer).count("newcomer"), 0u);
    EXPECT_EQ(world.counts().reportsStored, size + 1);
}

TEST(World, OverlongNameIsRefusedThroughHttp)
{
    TestServer server;
    const std::string longest(MAX_NAME_BYTES, 'n');
    EXPECT_EQ(sendReport(server.port(), report("\"" + longest + "\"", "1", "2", "3")).status, 200);
    const Answer answer = sendReport(server.port(), report("\"" + longest + "n\"", "1", "2", "3"));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Invalid \"PlayerName\": longer than 256 bytes\n");
}
