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
        ASSERT_EQ(world.accept(makeReport("p" + std::to_string(i), 1, 2, 3), answer), World::Outcome::Stored);
    EXPECT_EQ(world.accept(makeReport("newcomer", 1, 2, 3), answer), World::Outcome::TableFull);
    EXPECT_EQ(world.counts().players, size);
    EXPECT_EQ(world.accept(makeReport("p7", 9, 9, 9), answer), World::Outcome::Stored);
    EXPECT_EQ(listedPlayers(answer).at("p7"), "9,9,9");
    EXPECT_EQ(listedPlayers(answer).count("newcomer"), 0u);
    EXPECT_EQ(world.counts().reportsStored, size + 1);
}

namespace
{

// Control characters as a report writes them; the answer writes each as 6 bytes too.
std::string controls(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "\\u0001";
    return text;
}

} // namespace

TEST(World, OverlongNameIsRefusedThroughHttp)
{
    TestServer server;
    const std::string longest(Limits().nameBytes, 'n');
    // The cap counts the name as the answer writes it.
    struct Case
    {
        std::string json; // the name as the report writes it
        int status;
    } cases[] = {
        {longest, 200},
        {longest + "n", 400},
        {controls(Limits().nameBytes / 6), 200},
        {controls(Limits().nameBytes / 6 + 1), 400},
        {std::string(Limits().nameBytes - 6, 'n') + controls(1), 200},
        {std::string(Limits().nameBytes - 5, 'n') + controls(1), 400},
    };
    for (const Case& c : cases)
    {
        const Answer answer = sendReport(server.port(), report("\"" + c.json + "\"", "1", "2", "3"));
        EXPECT_EQ(answer.status, c.status) << c.json.substr(0, 40);
        if (c.status == 400)
        {
            EXPECT_EQ(answer.body,
                      "Invalid \"PlayerName\": longer than 256 bytes as written in the answer\n");
        }
    }
}
