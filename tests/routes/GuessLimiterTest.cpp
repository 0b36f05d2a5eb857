/*
 * Tests GuessLimiter, which counts wrong-password guesses per client address and holds an address
 * back for Limits().guessHold once more than twenty fall within a second. tooMany records one
 * guess at a given instant and says whether it is refused. heldBack and anyHeld report on holds,
 * and remembered gives the table's size. Time is passed in as an argument, so the unit tests move
 * it freely. The HTTP tests apply the same rules through a TestServer on a TestClock with a chosen
 * peer address, including which proxy headers may name the client.
 */
#include "routes/GuessLimiter.h"
#include "TestHttp.h"
#include "routes/Factory.h"

#include <gtest/gtest.h>

namespace
{

using Clock = GuessLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

Poco::Net::IPAddress ip(const std::string& text)
{
    return Poco::Net::IPAddress(text);
}

// Guesses wrong n times at the same instant; how many of them were answered 429.
int guess(GuessLimiter& limiter, const std::string& address, int n, Clock::time_point now)
{
    // tooMany's bool adds as 0 or 1 to this count.
    int limited = 0;
    for (int i = 0; i < n; ++i)
        limited += limiter.tooMany(ip(address), now);
    return limited;
}

std::string wrongGuess(const std::string& extraHeaders = "")
{
    // A report with a wrong password, which counts as a guess.
    return request("POST", "/updatePosition", report("\"G\"", "1", "2", "3"),
                   "Password: x\r\n" + extraHeaders);
}

std::string rightReport(const std::string& extraHeaders = "")
{
    // A report with the right password from player Bot, whose name later shows whether a refused
    // answer leaked player data.
    return request("POST", "/updatePosition", report("\"Bot\"", "1", "2", "3"),
                   "Password: secret\r\n" + extraHeaders);
}

} // namespace

TEST(GuessLimiter, MoreThanTwentyInASecondHoldTheAddressBackForTenSeconds)
{
    GuessLimiter limiter;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(limiter.anyHeld());
    // Twenty guesses in a second pass. The twenty-first, at 999 ms, still falls in that second and
    // starts a hold from its own instant. The hold covers [held, held + 10 s): at 10 s less 1 ms
    // it holds, and at exactly 10 s it has ended.
    EXPECT_EQ(guess(limiter, "192.0.2.1", 20, start), 0);
    EXPECT_FALSE(limiter.anyHeld());
    EXPECT_FALSE(limiter.heldBack(ip("192.0.2.1"), start));
    EXPECT_EQ(guess(limiter, "192.0.2.1", 1, start + milliseconds(999)), 1);
    EXPECT_TRUE(limiter.anyHeld());
    const Clock::time_point held = start + milliseconds(999);
    EXPECT_TRUE(limiter.heldBack(ip("192.0.2.1"), held));
    EXPECT_TRUE(limiter.heldBack(ip("192.0.2.1"), held + seconds(10) - milliseconds(1)));
    EXPECT_FALSE(limiter.heldBack(ip("192.0.2.2"), held + seconds(5)));
    // A guess while held back changes nothing: the hold ends when it would have.
    EXPECT_EQ(guess(limiter, "192.0.2.1", 1, held + seconds(9)), 1);
    EXPECT_FALSE(limiter.heldBack(ip("192.0.2.1"), held + seconds(10)));
    EXPECT_FALSE(limiter.anyHeld());
    // Then a fresh second of guesses.
    EXPECT_EQ(guess(limiter, "192.0.2.1", 20, held + seconds(10)), 0);
    EXPECT_EQ(guess(limiter, "192.0.2.1", 1, held + seconds(10)), 1);
}

TEST(GuessLimiter, GuessesCountPerSecond)
{
    GuessLimiter limiter;
    const Clock::time_point start = Clock::now();
    // Twenty guesses at each whole second for five seconds never cause a hold: one second's count
    // does not carry into the next.
    for (int second = 0; second < 5; ++second)
        EXPECT_EQ(guess(limiter, "192.0.2.1", 20, start + seconds(second)), 0) << second;
    EXPECT_FALSE(limiter.anyHeld());
}

TEST(GuessLimiter, QuietAddressesAreForgotten)
{
    GuessLimiter limiter;
    const Clock::time_point start = Clock::now();
    // A hundred addresses guess at start; one guess a second later drops all of them, since none
    // has guessed within the last second.
    for (int i = 0; i < 100; ++i)
        guess(limiter, "192.0.2." + std::to_string(i), 1, start);
    EXPECT_EQ(limiter.remembered(), 100u);
    guess(limiter, "198.51.100.1", 1, start + seconds(1));
    EXPECT_EQ(limiter.remembered(), 1u);
}

TEST(GuessLimiter, AFullTableForgetsItsOldestAndStillLimitsNewAddresses)
{
    GuessLimiter limiter;
    const Clock::time_point start = Clock::now();
    // The first address is held back; the rest guess once each, within the same second, so
    // that none of them can be forgotten as quiet.
    EXPECT_EQ(guess(limiter, "10.0.0.1", 21, start), 1);
    for (std::size_t i = 0; i < Limits().guessClients; ++i)
    {
        // i / 256 and i % 256 give each i its own address; for example, i = 300 gives 10.1.1.44.
        const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        EXPECT_EQ(guess(limiter, address, 1, start + milliseconds(500)), 0);
    }
    // The table of clients not held is full; the held one is kept beside it.
    EXPECT_EQ(limiter.remembered(), Limits().guessClients + 1);
    // New addresses past the table's size are counted like any other; the oldest goes.
    EXPECT_EQ(guess(limiter, "10.2.0.1", 20, start + milliseconds(600)), 0);
    // The new address's twenty-first guess is refused and holds it, so eviction does not weaken
    // the limit.
    EXPECT_EQ(guess(limiter, "10.2.0.1", 1, start + milliseconds(600)), 1);
    EXPECT_TRUE(limiter.heldBack(ip("10.2.0.1"), start + milliseconds(700)));
    EXPECT_EQ(limiter.remembered(), Limits().guessClients + 1);
    EXPECT_TRUE(limiter.heldBack(ip("10.0.0.1"), start + milliseconds(700)));
    // The oldest was forgotten: it counts again from nothing.
    EXPECT_EQ(guess(limiter, "10.1.0.0", 20, start + milliseconds(800)), 0);
}

TEST(GuessLimiter, AHeldClientStaysHeldHoweverManyOthersComeMeanwhile)
{
    GuessLimiter limiter;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(guess(limiter, "10.0.0.1", 21, start), 1);
    // Silent while twice the table's size of other addresses guess, each once.
    for (std::size_t i = 0; i < 2 * Limits().guessClients; ++i)
    {
        const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        guess(limiter, address, 1, start + milliseconds(1000 + static_cast<long long>(i / 8)));
    }
    EXPECT_TRUE(limiter.heldBack(ip("10.0.0.1"), start + milliseconds(9900)));
    EXPECT_FALSE(limiter.heldBack(ip("10.0.0.1"), start + Limits().guessHold + milliseconds(1)));
}

TEST(GuessLimiter, AnIPv6ClientCountsByItsSlash64AndMappedIPv4AsIPv4)
{
    GuessLimiter limiter;
    const Clock::time_point start = Clock::now();
    // IPv6 addresses in one /64 share a count: twenty different hosts pass and a twenty-first host
    // in that /64 is refused. Any host there is then held, while the next /64 is not. An
    // IPv4-mapped address is matched to its IPv4 count.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(limiter.tooMany(ip("2001:db8:1:2::" + std::to_string(i + 1)), start));
    EXPECT_TRUE(limiter.tooMany(ip("2001:db8:1:2:ffff::1"), start));
    EXPECT_TRUE(limiter.heldBack(ip("2001:db8:1:2::99"), start));
    EXPECT_FALSE(limiter.heldBack(ip("2001:db8:1:3::1"), start));

    EXPECT_EQ(guess(limiter, "192.0.2.7", 21, start), 1);
    EXPECT_TRUE(limiter.heldBack(ip("::ffff:192.0.2.7"), start));
    EXPECT_FALSE(limiter.heldBack(ip("::ffff:192.0.2.8"), start));
}

// Through HTTP: the limit's clock stands still unless the test moves it.
TEST(GuessLimiter, WhileHeldBackEveryRequestIsRefusedAndNoPasswordCompared)
{
    // A wrong password on /updatePosition is answered 501 and counted, while the right one still
    // passes before the limit. The twenty-first wrong guess gets 429 with Retry-After: 10.
    TestClock clock;
    TestServer server("secret", {}, clock);
    int refused = 0;
    for (int i = 0; i < 20; ++i)
        refused += httpExchangeAs("127.0.0.2", server.port(), wrongGuess()).status == 501;
    EXPECT_EQ(refused, 20);
    // The right password passes until the guess that is one too many.
    EXPECT_EQ(httpExchangeAs("127.0.0.2", server.port(), rightReport()).status, 200);
    const Answer limited = httpExchangeAs("127.0.0.2", server.port(), wrongGuess());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.headers.at("retry-after"), "10");

    // While held, every request from that address gets 429, with the password right, wrong or
    // missing and on any route, and no answer carries Bot's report.
    for (const std::string& held : {rightReport(), wrongGuess(), request("GET", "/players", "", ""),
                                    request("GET", "/players", "", "Password: secret\r\n")})
    {
        const Answer answer = httpExchangeAs("127.0.0.2", server.port(), held);
        EXPECT_EQ(answer.status, 429) << held;
        EXPECT_EQ(answer.headers.at("retry-after"), "10") << held;
        EXPECT_EQ(answer.body.find("Bot"), std::string::npos);
    }
    // Another address is not held back.
    EXPECT_EQ(httpExchangeAs("127.0.0.3", server.port(), rightReport()).status, 200);

    // The hold ends exactly 10 s after it began: 9999 ms still refuses and one more millisecond
    // admits. The next wrong guess is back to 501, with the count started over.
    clock.advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(httpExchangeAs("127.0.0.2", server.port(), rightReport()).status, 429);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(httpExchangeAs("127.0.0.2", server.port(), rightReport()).status, 200);
    EXPECT_EQ(httpExchangeAs("127.0.0.2", server.port(), wrongGuess()).status, 501);
}

TEST(GuessLimiter, RequestsWithoutAPasswordAreNoGuesses)
{
    TestClock clock;
    TestServer server("secret", {}, clock);
    // Eighty requests carry no Password header, so none counts as a guess and the right report
    // still passes.
    for (int i = 0; i < 40; ++i)
    {
        EXPECT_EQ(httpExchangeAs("127.0.0.2", server.port(), request("GET", "/map", "", "")).status, 401);
        EXPECT_EQ(
            httpExchangeAs("127.0.0.2", server.port(), request("POST", "/updatePosition", "{}", "")).status,
            501);
    }
    EXPECT_EQ(httpExchangeAs("127.0.0.2", server.port(), rightReport()).status, 200);
}

TEST(GuessLimiter, OnlyATrustedProxyNamesTheClient)
{
    struct Case
    {
        // The cases show these rules. Only a trusted peer's headers name the client, and X-Real-IP
        // is read before X-Forwarded-For. Across all X-Forwarded-For headers, the last entry is
        // used. A value that is no address leaves the proxy as its own client, and an untrusted
        // peer is counted under its own address whatever it sends.
        std::string what;
        std::string from;          // the peer
        std::string guessHeaders;  // sent with each of the 21 wrong guesses
        std::string from2;         // then a report with the right password from here
        std::string reportHeaders; // with these headers
        int status;                // gets this
    } cases[] = {
        {"the client a proxy names is held back", "127.0.0.1", "X-Real-IP: 192.0.2.1\r\n", "127.0.0.1",
         "X-Real-IP: 192.0.2.1\r\n", 429},
        {"another client of the same proxy is not", "127.0.0.1", "X-Real-IP: 192.0.2.1\r\n", "127.0.0.1",
         "X-Real-IP: 192.0.2.2\r\n", 200},
        {"nor the proxy itself", "127.0.0.1", "X-Real-IP: 192.0.2.1\r\n", "127.0.0.1", "", 200},
        {"the last X-Forwarded-For entry is the proxy's own peer", "127.0.0.1",
         "X-Forwarded-For: 192.0.2.9, 192.0.2.1\r\n", "127.0.0.1", "X-Real-IP: 192.0.2.1\r\n", 429},
        {"several X-Forwarded-For headers read as one list", "127.0.0.1",
         "X-Forwarded-For: 192.0.2.9\r\nX-Forwarded-For: 192.0.2.1\r\n", "127.0.0.1",
         "X-Real-IP: 192.0.2.1\r\n", 429},
        {"an entry before it is what the client claimed", "127.0.0.1",
         "X-Forwarded-For: 192.0.2.9, 192.0.2.1\r\n", "127.0.0.1", "X-Real-IP: 192.0.2.9\r\n", 200},
        {"X-Real-IP comes first", "127.0.0.1", "X-Real-IP: 192.0.2.1\r\nX-Forwarded-For: 192.0.2.5\r\n",
         "127.0.0.1", "X-Forwarded-For: 192.0.2.1\r\n", 429},
        {"a proxy without the headers is its own client", "127.0.0.1", "X-Real-IP: nonsense\r\n", "127.0.0.1",
         "", 429},
        {"a peer that is no trusted proxy cannot choose its address", "127.0.0.2", "X-Real-IP: 192.0.2.1\r\n",
         "127.0.0.2", "X-Real-IP: 192.0.2.2\r\n", 429},
        {"nor be taken for another", "127.0.0.2", "X-Real-IP: 192.0.2.1\r\n", "127.0.0.1",
         "X-Real-IP: 192.0.2.1\r\n", 200},
    };
    for (const Case& c : cases)
    {
        TestClock clock;
        TestServer server("secret", {"127.0.0.1", "::1"}, clock);
        int limited = 0;
        // Of twenty-one wrong guesses, exactly the last is refused and starts the hold.
        for (int i = 0; i < 21; ++i)
            limited += httpExchangeAs(c.from, server.port(), wrongGuess(c.guessHeaders)).status == 429;
        EXPECT_EQ(limited, 1) << c.what;
        EXPECT_EQ(httpExchangeAs(c.from2, server.port(), rightReport(c.reportHeaders)).status, c.status)
            << c.what;
    }
}

TEST(GuessLimiter, AnInvalidTrustedProxyIsRefused)
{
    // Factory checks the trusted proxy list when built and throws on a host name in it.
    EXPECT_THROW(Factory("secret", Limits(), {"127.0.0.1", "proxy.example.org"}),
                 Poco::InvalidArgumentException);
}
