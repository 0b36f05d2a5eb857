#include "TestHttp.h"

#include "routes/Factory.h"
#include "world/Report.h"
#include "world/World.h"

#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace
{

std::string keptReport(const std::string& name, const std::string& version = "HTTP/1.1",
                       const std::string& extra = "")
{
    const std::string body = report("\"" + name + "\"", "1", "2", "3");
    return "POST /updatePosition " + version + "\r\nPassword: secret\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void sendText(Poco::Net::StreamSocket& socket, const std::string& text)
{
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
}

} // namespace

TEST(KeptConnection, RequestsFollowOneAnotherUntilTheClientSaysClose)
{
    TestServer server("secret", Limits(), true);
    Poco::Net::StreamSocket socket = connectTo(server.port());
    std::string pending;
    for (int i = 0; i < 3; ++i)
    {
        sendText(socket, keptReport("Kept" + std::to_string(i)));
        const Answer answer = readOneAnswer(socket, pending);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.at("connection"), "Keep-Alive");
        EXPECT_EQ(listedPlayers(answer.body).count("Kept" + std::to_string(i)), 1u);
    }
    // Pipelined: both in one piece, answered in order.
    sendText(socket, keptReport("First") + "GET /players HTTP/1.1\r\nPassword: secret\r\n\r\n");
    EXPECT_EQ(listedPlayers(readOneAnswer(socket, pending).body).count("First"), 1u);
    EXPECT_EQ(readOneAnswer(socket, pending).headers.at("content-type"), "application/json");

    sendText(socket, keptReport("Last", "HTTP/1.1", "Connection: close\r\n"));
    const Answer last = readOneAnswer(socket, pending);
    EXPECT_EQ(last.headers.at("connection"), "Close");
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(closedByServer(socket));
}

TEST(KeptConnection, WhoGetsToKeepTheirConnection)
{
    struct Case
    {
        bool setting;
        std::string version;
        std::string extra;
        bool kept;
    } cases[] = {
        {false, "HTTP/1.1", "", false},
        {true, "HTTP/1.1", "", true},
        {true, "HTTP/1.0", "", false},
        {true, "HTTP/1.0", "Connection: keep-alive\r\n", true},
        {true, "HTTP/1.1", "Connection: close\r\n", false},
        // A list of options, in one field or several: close anywhere closes.
        {true, "HTTP/1.1", "Connection: TE, close\r\n", false},
        {true, "HTTP/1.1", "Connection: Keep-Alive,Close\r\n", false},
        {true, "HTTP/1.1", "Connection: TE\r\nConnection: close\r\n", false},
        {true, "HTTP/1.1", "Connection: TE\r\n", true},
        // HTTP/1.0 keeps only when it says keep-alive.
        {true, "HTTP/1.0", "Connection: TE\r\n", false},
        {true, "HTTP/1.0", "Connection: TE, keep-alive\r\n", true},
    };
    TestServer off("secret", Limits(), false);
    TestServer on("secret", Limits(), true);
    for (const Case& c : cases)
    {
        Poco::Net::StreamSocket socket = connectTo(c.setting ? on.port() : off.port());
        std::string pending;
        sendText(socket, keptReport("Who", c.version, c.extra));
        const Answer answer = readOneAnswer(socket, pending);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.at("connection"), c.kept ? "Keep-Alive" : "Close") << c.version << c.extra;
        if (!c.kept)
        {
            EXPECT_TRUE(closedByServer(socket)) << c.version << c.extra;
        }
    }
}

TEST(KeptConnection, EndsWhenIdleAfterEnoughRequestsOrAfterARefusal)
{
    Limits limits;
    limits.keepIdle = 200ms;
    limits.keepRequests = 3;
    TestServer server("secret", limits, true);

    Poco::Net::StreamSocket idle = connectTo(server.port());
    std::string pending;
    sendText(idle, keptReport("Idle"));
    EXPECT_EQ(readOneAnswer(idle, pending).headers.at("connection"), "Keep-Alive");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByServer(idle));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    Poco::Net::StreamSocket busy = connectTo(server.port());
    for (const char* expected : {"Keep-Alive", "Keep-Alive", "Close"})
    {
        sendText(busy, keptReport("Busy"));
        EXPECT_EQ(readOneAnswer(busy, pending).headers.at("connection"), expected);
    }
    EXPECT_TRUE(closedByServer(busy));

    // A body too large to read is refused, and the connection closes after the answer.
    Poco::Net::StreamSocket refused = connectTo(server.port());
    sendText(refused, "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: 2000000\r\n\r\n");
    const Answer answer = readOneAnswer(refused, pending);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.headers.at("connection"), "Close");
    EXPECT_TRUE(closedByServer(refused));
}

TEST(KeptConnection, ARequestBegunWhileIdleHasItsWholeTime)
{
    Limits limits;
    limits.keepIdle = 300ms;
    limits.requestTime = 5s;
    TestServer server("secret", limits, true);
    Poco::Net::StreamSocket socket = connectTo(server.port());
    std::string pending;
    sendText(socket, keptReport("Early"));
    EXPECT_EQ(readOneAnswer(socket, pending).status, 200);

    // The next request begins within the idle time and ends after it.
    const std::string next = keptReport("Late");
    std::this_thread::sleep_for(150ms);
    sendText(socket, next.substr(0, 20));
    std::this_thread::sleep_for(400ms);
    sendText(socket, next.substr(20));
    EXPECT_EQ(readOneAnswer(socket, pending).status, 200);
}

TEST(KeptConnection, ThousandsOfPipelinedRequestsAreAllAnswered)
{
    TestServer server("secret", Limits(), true);
    Poco::Net::StreamSocket socket = connectTo(server.port());
    std::string requests;
    for (int i = 0; i < 999; ++i)
        requests += "GET /nothing HTTP/1.1\r\nPassword: secret\r\n\r\n";
    sendText(socket, requests);
    std::string pending;
    for (int i = 0; i < 999; ++i)
        ASSERT_EQ(readOneAnswer(socket, pending).status, 404) << i;
    EXPECT_EQ(sendReport(server.port(), report("\"After\"", "1", "2", "3")).status, 200);
}

// A kept connection writes each answer in the room the one before left: a short answer
// after long ones, or after a refusal, holds its own bytes and no others.
TEST(KeptConnection, EachAnswerHoldsItsOwnBytesAfterLongerOnes)
{
    TestServer server("secret", Limits(), true);
    Poco::Net::StreamSocket socket = connectTo(server.port());
    std::string pending;
    const auto post = [&](const std::string& target, const std::string& body)
    {
        sendText(socket, "POST " + target + " HTTP/1.1\r\nPassword: secret\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
        return readOneAnswer(socket, pending);
    };
    std::size_t longest = 0;
    for (int i = 0; i < 40; ++i)
    {
        const Answer crowd =
            post("/updatePosition",
                 report("\"" + std::string(200, 'a' + i % 26) + std::to_string(i) + "\"", "1", "2", "3"));
        ASSERT_EQ(crowd.status, 200);
        longest = std::max(longest, crowd.body.size());
    }
    const std::string alone = "[\n" + renderPlayer("Alone", 4000000000u, 0, 0) + "\n]";
    ASSERT_GT(longest, 4 * alone.size());
    for (const char* before : {"/updatePosition?near=4000000000", "/updatePosition?near=oops"})
    {
        post(before, report("\"Alone\"", "1", "2", "3"));
        const Answer answer = post("/updatePosition?near=0", report("\"Alone\"", "4000000000", "0", "0"));
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, alone);
        EXPECT_EQ(answer.headers.at("content-length"), std::to_string(alone.size()));
    }
}

// An answer longer than a write's turn goes out in turns, the other connections served
// between them: every byte arrives in order, and the connection goes on.
TEST(KeptConnection, AnAnswerWrittenInTurnsArrivesWhole)
{
    Limits limits;
    limits.writeTurnBytes = 1000;
    TestServer server("secret", limits, true);
    Poco::Net::StreamSocket reader = connectTo(server.port());
    Poco::Net::StreamSocket other = connectTo(server.port());
    std::string pendingReader, pendingOther;
    for (int i = 0; i < 300; ++i)
    {
        sendText(other, keptReport("player" + std::to_string(i)));
        ASSERT_EQ(readOneAnswer(other, pendingOther).status, 200);
    }
    // Two answers of about 20 kB asked at once, and a report on the other connection meanwhile.
    sendText(reader, keptReport("Reader") + keptReport("Reader"));
    sendText(other, keptReport("Other"));
    const Answer first = readOneAnswer(reader, pendingReader);
    const Answer second = readOneAnswer(reader, pendingReader);
    const Answer otherAnswer = readOneAnswer(other, pendingOther);
    EXPECT_EQ(otherAnswer.status, 200);
    ASSERT_EQ(first.status, 200);
    ASSERT_GT(first.body.size(), 20u * limits.writeTurnBytes);
    // Whole lists, whichever side of the other connection's report each was written on.
    const std::size_t listedFirst = listedPlayers(first.body).size();
    const std::size_t listedSecond = listedPlayers(second.body).size();
    EXPECT_TRUE(listedFirst == 301u || listedFirst == 302u) << listedFirst;
    EXPECT_TRUE(listedSecond == listedFirst || listedSecond == listedFirst + 1) << listedSecond;
    EXPECT_GE(listedPlayers(otherAnswer.body).size(), 301u);
    sendText(reader, keptReport("Reader"));
    EXPECT_EQ(readOneAnswer(reader, pendingReader).status, 200);
}

// A longer answer than the room a kept connection keeps is given back once it is sent:
// bots idle between reports in a large world hold a few kilobytes each, not their last
// answer, and the budget never closes them for it.
TEST(KeptConnection, AnIdleConnectionGivesItsLastLongAnswerBack)
{
    TestServer server("secret", Limits(), true);
    World& world = server.program().pFactory->world();
    // Stored with small near answers: a slow build (under a sanitizer) stores them all well
    // within the 10 s a player is kept.
    for (int i = 0; i < 2000; ++i)
    {
        std::string ignored;
        ASSERT_EQ(world.accept(makeReport("player" + std::to_string(i), 1, 2, 3), ignored, Reach{0, 1}),
                  World::Outcome::Stored);
    }
    std::vector<Poco::Net::StreamSocket> bots;
    for (int i = 0; i < 10; ++i)
    {
        bots.push_back(connectTo(server.port()));
        std::string pending;
        sendText(bots.back(), keptReport("Bot" + std::to_string(i)));
        const Answer answer = readOneAnswer(bots.back(), pending);
        ASSERT_EQ(answer.status, 200);
        ASSERT_GT(answer.body.size(), 4 * Limits().keptAnswerRoom);
    }
    // The last bytes reach the client a moment before its connection counts itself idle.
    const auto held = [&]
    {
        const Answer metrics = httpExchange(
            server.port(), request("GET", "/metrics", "", "Password: secret\r\nConnection: close\r\n"));
        const std::string series = "\nquorvane_held_bytes ";
        const std::size_t at = metrics.body.find(series);
        return at == std::string::npos ? -1.0 : std::stod(metrics.body.substr(at + series.size()));
    };
    double bytes = held();
    for (int i = 0; i < 50 && !(bytes >= 0 && bytes < 10 * 32 * 1024); ++i)
    {
        std::this_thread::sleep_for(50ms);
        bytes = held();
    }
    EXPECT_GE(bytes, 0);
    EXPECT_LT(bytes, 10 * 32 * 1024);
    // And each goes on as before.
    std::string pending;
    sendText(bots.front(), keptReport("Bot0"));
    EXPECT_EQ(readOneAnswer(bots.front(), pending).status, 200);
}
