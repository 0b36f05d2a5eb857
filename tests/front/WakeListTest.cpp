#include "front/WakeList.h"

#include <gtest/gtest.h>
#include <numeric>
#include <thread>

namespace
{

WakeList::Step stepOf(std::function<void()> step)
{
    return std::make_shared<const std::function<void()>>(std::move(step));
}

} // namespace

TEST(WakeList, StepsAskedFromAnotherThreadRunOnTheServingThreadInOrderFromOnePost)
{
    asio::io_context io;
    WakeList wakes(io);
    std::vector<int> ran;
    std::vector<WakeList::Step> steps;
    for (int i = 0; i < 100; ++i)
        steps.push_back(stepOf([&ran, i] { ran.push_back(i); }));
    std::thread asker(
        [&]
        {
            for (const WakeList::Step& step : steps)
                wakes.add(step);
        });
    asker.join();
    // Asked while the thread was busy elsewhere: one handler runs them all.
    EXPECT_EQ(io.run(), 1u);
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);

    // A step that asks for another: the other runs after it, in a run of its own.
    ran.clear();
    const WakeList::Step after = stepOf([&ran] { ran.push_back(2); });
    wakes.add(stepOf(
        [&]
        {
            ran.push_back(1);
            wakes.add(after);
        }));
    io.restart();
    EXPECT_EQ(io.run(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(WakeList, AStepThatThrowsCostsTheRestOfItsRunNothing)
{
    asio::io_context io;
    WakeList wakes(io);
    std::vector<int> ran;
    wakes.add(stepOf([&ran] { ran.push_back(1); }));
    wakes.add(stepOf([] { throw std::bad_alloc(); }));
    wakes.add(stepOf([&ran] { ran.push_back(3); }));
    // The serving thread's loop goes on past a handler that throws, as a worker's does.
    EXPECT_THROW(io.run(), std::bad_alloc);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));

    // And the list still wakes: a later step is posted and runs.
    wakes.add(stepOf([&ran] { ran.push_back(4); }));
    io.restart();
    EXPECT_EQ(io.run(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}
