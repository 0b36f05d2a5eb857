#include "TestHttp.h"

#include <gtest/gtest.h>

TEST(GuessLimiter, AnAddressThatKeepsGuessingIsToldToWaitWhileTheRightPasswordPasses)
{
    TestServer server;
    const std::string guess =
        request("POST", "/updatePosition", report("\"G\"", "1", "2", "3"), "Password: x\r\n");
    int refused = 0;
    int limited = 0;
    for (int i = 0; i < 40; ++i)
    {
        const Answer answer = httpExchange(server.port(), guess);
        refused += answer.status == 501;
        if (answer.status == 429)
        {
            ++limited;
            EXPECT_EQ(answer.headers.at("retry-after"), "10");
        }
        // The right password is never held back.
        EXPECT_EQ(sendReport(server.port(), report("\"Bot\"", "1", "2", "3")).status, 200);
    }
    EXPECT_GE(refused, 20);
    EXPECT_GT(limited, 0);
    EXPECT_EQ(refused + limited, 40);
}
