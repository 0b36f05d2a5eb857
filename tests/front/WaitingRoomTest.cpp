#include "front/WaitingRoom.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

AddressKey keyOf(const std::string& text)
{
    return AddressKey::of(asio::ip::make_address(text));
}

} // namespace

TEST(WaitingRoom, ClientsAreKeyedAsTheGuessLimiterKeysThem)
{
    // One IPv6 host is given a /64; an IPv4 client is the same one however it arrives.
    EXPECT_EQ(keyOf("2001:db8:1:2::1"), keyOf("2001:db8:1:2:ffff:1:2:3"));
    EXPECT_NE(keyOf("2001:db8:1:2::1"), keyOf("2001:db8:1:3::1"));
    EXPECT_EQ(keyOf("192.0.2.7"), keyOf("::ffff:192.0.2.7"));
    EXPECT_NE(keyOf("192.0.2.7"), keyOf("192.0.2.8"));
}

TEST(WaitingRoom, OneIPv6BlockHasHalfThePlacesAndGivesUpItsOldest)
{
    WaitingRoom room(4, 1 << 20, 50, std::chrono::minutes(1));
    std::vector<int> closed;
    std::vector<std::unique_ptr<WaitingRoom::Place>> places;
    const std::string addresses[] = {"2001:db8::1", "2001:db8::2", "2001:db8::3"};
    for (int i = 0; i < 3; ++i)
        places.push_back(room.enter(keyOf(addresses[i]), [&closed, i] { closed.push_back(i); }));
    // The third address of the same /64 found its block's two places taken: its oldest went.
    ASSERT_TRUE(places[2]);
    EXPECT_EQ(closed, std::vector<int>{0});
    EXPECT_EQ(room.snapshot().waiting, 2u);
    // Another block still finds places; when they are all taken the block holding the
    // most gives its oldest.
    auto other = room.enter(keyOf("2001:db8:0:1::1"), [&closed] { closed.push_back(10); });
    auto fourth = room.enter(keyOf("192.0.2.1"), [&closed] { closed.push_back(11); });
    auto fifth = room.enter(keyOf("192.0.2.2"), [] {});
    ASSERT_TRUE(other && fourth && fifth);
    EXPECT_EQ(closed, (std::vector<int>{0, 1}));
    EXPECT_EQ(room.snapshot().closedForPlace, 2u);
    // A place given back after its close was queued counts only once.
    places.clear();
    EXPECT_EQ(room.snapshot().waiting, 3u);
}

TEST(WaitingRoom, AFullRoomTakesFromTheAddressHoldingTheMostPlaces)
{
    WaitingRoom room(4, 1 << 20, 75, std::chrono::minutes(1));
    std::vector<std::string> closed;
    auto enter = [&](const std::string& address, const std::string& name)
    { return room.enter(keyOf(address), [&closed, name] { closed.push_back(name); }); };
    // The honest wait is the oldest of all; a churning client holds the rest.
    auto honest = enter("192.0.2.1", "honest");
    auto churn1 = enter("192.0.2.9", "churn1");
    auto churn2 = enter("192.0.2.9", "churn2");
    auto churn3 = enter("192.0.2.9", "churn3");
    auto newcomer = enter("192.0.2.5", "newcomer");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(closed, std::vector<std::string>{"churn1"});
    // Out of descriptors, the same rule.
    EXPECT_TRUE(room.closeOldest());
    EXPECT_EQ(closed, (std::vector<std::string>{"churn1", "churn2"}));
}

TEST(WaitingRoom, TheBudgetTakesFromTheAddressThatHoldsTheMost)
{
    WaitingRoom room(100, 1000, 50, std::chrono::minutes(1));
    std::vector<std::string> closed;
    auto enter = [&](const std::string& address, const std::string& name)
    { return room.enter(keyOf(address), [&closed, name] { closed.push_back(name); }); };
    auto heavyOld = enter("192.0.2.1", "heavyOld");
    auto heavyNew = enter("192.0.2.1", "heavyNew");
    auto light = enter("192.0.2.2", "light");
    ASSERT_TRUE(heavyOld->hold(400));
    ASSERT_TRUE(light->hold(300));
    ASSERT_TRUE(heavyNew->hold(250));
    EXPECT_TRUE(closed.empty());
    // Past the budget: the address holding the most gives its oldest heavy holder.
    auto bot = enter("192.0.2.3", "bot");
    ASSERT_TRUE(bot->hold(100));
    EXPECT_EQ(closed, std::vector<std::string>{"heavyOld"});
    EXPECT_EQ(room.snapshot().heldBytes, 650u);
    EXPECT_EQ(room.snapshot().closedForMemory, 1u);
    // Holding what is held already counts nothing again, not even for a place being closed.
    bot->hold(100);
    heavyOld->hold(400);
    EXPECT_EQ(room.snapshot().heldBytes, 650u);
    ASSERT_TRUE(bot->hold(150));
    EXPECT_EQ(room.snapshot().heldBytes, 700u);
    // A holder chosen itself is told so, and closes on its own.
    auto huge = enter("192.0.2.4", "huge");
    EXPECT_FALSE(huge->hold(5000));
    EXPECT_EQ(closed, std::vector<std::string>{"heavyOld"});
    EXPECT_LE(room.snapshot().heldBytes, 1000u);
}
