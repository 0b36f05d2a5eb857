// Whole-world answers of /players and /map.json, shared by the readers that ask within a
// moment, with their age; and the metrics of reads.
#include "TestHttp.h"

#include <gtest/gtest.h>

namespace
{

double sample(const std::string& metrics, const std::string& series)
{
    const std::size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + series.size() + 2));
}

// Uses request's default headers, which the server admits.
Answer get(Poco::UInt16 port, const std::string& uri, const std::string& method = "GET")
{
    return httpExchange(port, request(method, uri, ""));
}

} // namespace

TEST(SharedAnswers, WholeWorldReadsAreSharedWithinTheirAgeAndSayHowOld)
{
    using namespace std::chrono_literals;
    TestClock clock;
    Limits limits;
    limits.sharedAnswerAge = 5000ms;
    // A size threshold of zero makes every whole-world answer shareable, however small.
    limits.sharedAnswerBytes = 0;
    TestServer server("secret", {}, clock, limits);
    ASSERT_EQ(sendReport(server.port(), report("\"a\"", "1", "2", "3")).status, 200);

    const Answer first = get(server.port(), "/players");
    const Answer firstMap = get(server.port(), "/map.json");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.headers.at("age"), "0");
    // Shared in the server, but no client may store it.
    EXPECT_EQ(first.headers.at("cache-control"), "no-store");
    EXPECT_EQ(firstMap.headers.at("age"), "0");

    // b reports after the first answers were built, so an answer that is shared does not contain
    // b.
    ASSERT_EQ(sendReport(server.port(), report("\"b\"", "4", "5", "6")).status, 200);
    // 2.5 s later the shared answers report an age of "2" below, whole seconds rounded down.
    clock.advance(2500ms);
    struct Case
    {
        std::string uri;
        std::string method;
        bool shared; // the answer built before b reported
    } cases[] = {
        {"/players", "GET", true},
        {"/players", "HEAD", true},
        {"/map.json", "GET", true},
        // A question about a part of the world is answered afresh.
        {"/players?near=100&x=0&y=0&z=0", "GET", false},
        {"/map.json?near=100&x=0&y=0&z=0", "GET", false},
        {"/map.json?box=0,0,0,10,10,10", "GET", false},
    };
    for (const Case& c : cases)
    {
        const Answer answer = get(server.port(), c.uri, c.method);
        ASSERT_EQ(answer.status, 200) << c.uri;
        EXPECT_EQ(answer.headers.count("age"), c.shared ? 1u : 0u) << c.uri;
        if (c.method == "HEAD")
        {
            // A shared HEAD declares the length of the body first built for /players.
            EXPECT_EQ(answer.headers.at("content-length"), std::to_string(first.body.size()));
            EXPECT_EQ(answer.body, "");
            continue;
        }
        EXPECT_EQ(answer.headers.at("content-length"), std::to_string(answer.body.size())) << c.uri;
        EXPECT_EQ(answer.body.find("\"b\"") == std::string::npos, c.shared) << c.uri;
        if (c.shared)
        {
            EXPECT_EQ(answer.headers.at("age"), "2") << c.uri;
            EXPECT_EQ(answer.body, c.uri == "/players" ? first.body : firstMap.body);
        }
    }
    const std::string metrics = get(server.port(), "/metrics").body;
    // Two for /players, its GET and its HEAD, and one for /map.json; the queried forms are never
    // shared.
    EXPECT_EQ(sample(metrics, "quorvane_shared_answers_total{route=\"players\"}"), 2);
    EXPECT_EQ(sample(metrics, "quorvane_shared_answers_total{route=\"map.json\"}"), 1);

    // Past its age the next reader gets the world as it is now.
    clock.advance(2600ms);
    const Answer fresh = get(server.port(), "/players");
    EXPECT_EQ(fresh.headers.at("age"), "0");
    EXPECT_EQ(listedPlayers(fresh.body).at("b"), "4,5,6");
    const Answer freshMap = get(server.port(), "/map.json");
    EXPECT_EQ(freshMap.headers.at("age"), "0");
    EXPECT_NE(freshMap.body.find("{\"name\": \"b\", \"x\": 4,"), std::string::npos);
}

// Each of the four reads, whole or partial, adds one sample to the lock-hold histogram; the report
// adds none.
TEST(SharedAnswers, ReadsCountHowLongTheyHeldTheLock)
{
    TestServer server;
    ASSERT_EQ(sendReport(server.port(), report("\"a\"", "1", "2", "3")).status, 200);
    const std::string before = get(server.port(), "/metrics").body;
    const std::string uris[] = {"/players", "/map.json", "/players?near=5&x=1&y=2&z=3",
                                "/map.json?box=0,0,0,9,9,9&most=1"};
    for (const std::string& uri : uris)
        ASSERT_EQ(get(server.port(), uri).status, 200) << uri;
    // A report is no read.
    ASSERT_EQ(sendReport(server.port(), report("\"a\"", "1", "2", "4")).status, 200);
    const std::string after = get(server.port(), "/metrics").body;
    const double reads = sample(after, "quorvane_read_lock_hold_seconds_count") -
                         sample(before, "quorvane_read_lock_hold_seconds_count");
    EXPECT_EQ(reads, 4);
    // The +Inf bucket holds every sample, so it equals the count.
    EXPECT_EQ(sample(after, "quorvane_read_lock_hold_seconds_bucket{le=\"+Inf\"}"),
              sample(after, "quorvane_read_lock_hold_seconds_count"));
    EXPECT_GT(sample(after, "quorvane_read_lock_hold_max_seconds"), 0);
}
