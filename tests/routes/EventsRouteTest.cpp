/*
 * Exercises the /events route, which answers with a server-sent event stream. The tests cover
 * query and header validation with its 400 reasons, the credential and method rules, and replay of
 * kept messages after the last event id followed by live ones. They also cover enter and leave
 * events for a stream watching the area around one player. StreamClient holds one connection open
 * and gives the response head and then one event at a time, while other requests use httpExchange
 * on fresh connections. The metrics page confirms how many streams are open and how many events
 * went out.
 */
#include "StreamClient.h"
#include "TestHttp.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{

// The default header carries the right password; a caller passing its own headers must include the
// password itself.
std::string events(const std::string& query, const std::string& headers = "Password: secret\r\n")
{
    return request("GET", "/events" + query, "", headers);
}

// Omits the To member when to is empty, making a message for everyone. A failed ASSERT here
// returns only from this helper; the calling test carries on.
void post(Poco::UInt16 port, const std::string& from, const std::string& to, const std::string& text)
{
    const std::string body = "{\"From\": \"" + from + "\"" + (to.empty() ? "" : ", \"To\": \"" + to + "\"") +
                             ", \"Text\": \"" + text + "\"}";
    ASSERT_EQ(httpExchange(port, request("POST", "/sendMessage", body)).status, 204);
}

// A stream has no Content-Length, since its end is unknown; the three named headers must be
// present with exactly these values.
void expectStreamHeader(const Answer& head, const std::string& what)
{
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK") << what;
    EXPECT_EQ(head.headers.count("content-length"), 0u) << what;
    const std::pair<const char*, const char*> expected[] = {
        {"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    for (const auto& [name, value] : expected)
    {
        const auto it = head.headers.find(name);
        // The ASSERT stops the loop before it->second could be read from end().
        ASSERT_NE(it, head.headers.end()) << what << ": " << name;
        EXPECT_EQ(it->second, value) << what << ": " << name;
    }
}

// Stops right after "Age": because the age depends on when the event is sent; callers check the
// result as a prefix with rfind(..., 0) == 0.
std::string messageEventText(int id, const std::string& from, const std::string& to, const std::string& text)
{
    return "id: " + std::to_string(id) + "\nevent: message\ndata: {\"Id\": " + std::to_string(id) +
           ", \"From\": \"" + from + "\", " + (to.empty() ? "" : "\"To\": \"" + to + "\", ") +
           "\"Text\": \"" + text + "\", \"Age\": ";
}

} // namespace

// Each bad query or header gets 400 and a one-line reason. after and Last-Event-ID must be whole
// numbers in the unsigned 64-bit range, and Last-Event-ID is checked even when after is given.
// after may appear only once, and for is percent-decoded and limited to Limits().nameBytes. near
// must fit 32 bits and needs for.
TEST(EventsRoute, QueriesThatCannotBeReadAreRefused)
{
    TestServer server;
    const struct
    {
        std::string query;
        std::string headers;
        std::string reason;
    } cases[] = {
        {"?after=-1", "", "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=", "", "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=99999999999999999999", "",
         "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=1&after=2", "", "Invalid \"after\": given more than once\n"},
        {"", "Last-Event-ID: seven\r\n",
         "Invalid \"Last-Event-ID\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=3", "Last-Event-ID: -3\r\n",
         "Invalid \"Last-Event-ID\": not a whole number from 0 to 18446744073709551615\n"},
        {"?for=" + std::string(Limits().nameBytes + 1, 'n'), "", "Invalid \"for\": longer than 256 bytes\n"},
        {"?for=%zz", "", "Invalid \"for\": a broken percent escape\n"},
        {"?for=Scout&near=-1", "", "Invalid \"near\": not a whole number from 0 to 4294967295\n"},
        {"?for=Scout&near=4294967296", "", "Invalid \"near\": not a whole number from 0 to 4294967295\n"},
        {"?for=Scout&near=1.5", "", "Invalid \"near\": not a whole number from 0 to 4294967295\n"},
        {"?for=Scout&near=", "", "Invalid \"near\": not a whole number from 0 to 4294967295\n"},
        {"?near=100", "", "Invalid \"near\": it needs \"for\", the player it is near\n"},
    };
    for (const auto& c : cases)
    {
        const Answer answer =
            httpExchange(server.port(), events(c.query, "Password: secret\r\n" + c.headers));
        EXPECT_EQ(answer.status, 400) << c.query << " " << c.headers;
        EXPECT_EQ(answer.body, c.reason) << c.query << " " << c.headers;
    }
}

TEST(EventsRoute, CredentialsAsForMessagesAndOnlyGetOrHeadStreams)
{
    TestServer server;
    const struct
    {
        std::string method;
        std::string headers;
        std::string statusLine;
    } refused[] = {
        {"GET", "", "HTTP/1.1 401 Unauthorized"},
        {"GET", "Password: wrong\r\n", "HTTP/1.1 401 Unauthorized"},
        {"GET", basicAuthorization("viewer:wrong"), "HTTP/1.1 401 Unauthorized"},
        {"POST", "Password: secret\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE", "Password: secret\r\n", "HTTP/1.1 405 Method Not Allowed"},
    };
    // The request is built by hand so the method and headers are exactly these; the POST case
    // carries its own two-byte body.
    for (const auto& c : refused)
        EXPECT_EQ(
            httpExchange(server.port(), c.method + " /events?for=Scout HTTP/1.1\r\n" + c.headers + "\r\n")
                .statusLine,
            c.statusLine)
            << c.method << " " << c.headers;

    // Both the Password header and Basic authorization with the same password open a stream.
    for (const std::string& credential :
         {std::string("Password: secret\r\n"), basicAuthorization("viewer:secret")})
    {
        StreamClient client(server.port(), events("?for=Scout&near=10", credential));
        expectStreamHeader(client.head(), credential);
    }
    // A HEAD has the header of a stream and nothing after it.
    const Answer head = httpExchange(server.port(), request("HEAD", "/events?for=Scout", ""));
    expectStreamHeader(head, "HEAD");
    EXPECT_EQ(head.body, "");
}

TEST(EventsRoute, AStreamGivesTheKeptMessagesAfterTheLastEventIdThenEachNewOne)
{
    TestServer server;
    // Messages get ids 1 to 4 in posting order. A stream for Scout receives only messages without
    // To or addressed to Scout, so three (to Digger) is skipped. Last-Event-ID 1 starts the stream
    // after one, even though after=0 would include it.
    post(server.port(), "Miner01", "Scout", "one");
    post(server.port(), "Miner01", "", "two");
    post(server.port(), "Miner01", "Digger", "three");
    post(server.port(), "Miner01", "Scout", "four");

    // The header wins over after.
    StreamClient client(server.port(),
                        events("?for=Scout&after=0", "Password: secret\r\nLast-Event-ID: 1\r\n"));
    const Answer head = client.head();
    expectStreamHeader(head, "stream");
    EXPECT_EQ(head.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(client.nextEvent().rfind(messageEventText(2, "Miner01", "", "two"), 0), 0u);
    EXPECT_EQ(client.nextEvent().rfind(messageEventText(4, "Miner01", "Scout", "four"), 0), 0u);
    // Live messages pass the same filter: five is skipped and six arrives as id 6 with an age of
    // 0.000.
    post(server.port(), "Miner01", "Digger", "five");
    post(server.port(), "Miner01", "Scout", "six");
    EXPECT_EQ(client.nextEvent(), messageEventText(6, "Miner01", "Scout", "six") + "0.000}\n\n");

    // Three message events went to the one open stream: two, four and six.
    const std::string metrics = httpExchange(server.port(), request("GET", "/metrics", "")).body;
    EXPECT_NE(metrics.find("\nquorvane_streams{kind=\"open\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nquorvane_events_sent_total{kind=\"message\"} 3\n"), std::string::npos)
        << metrics;
}

TEST(EventsRoute, ANearStreamTellsWhoComesAndGoes)
{
    TestServer server;
    // With near=100, Miner01 at 40 units away enters, moving to 200 away makes it leave, and
    // Digger at 99 away on Z enters. Each enter event also carries the watched player's own
    // position as You.
    ASSERT_EQ(sendReport(server.port(), report("\"Scout\"", "1000", "1000", "1000")).status, 200);
    ASSERT_EQ(sendReport(server.port(), report("\"Miner01\"", "1040", "1000", "1000")).status, 200);

    {
        // Leaving this block destroys the client and closes its connection.
        StreamClient client(server.port(), events("?for=Scout&near=100"));
        expectStreamHeader(client.head(), "near");
        EXPECT_EQ(client.nextEvent(),
                  "event: enter\ndata: {\"PlayerName\": \"Miner01\", \"X\": 1040, \"Y\": 1000, "
                  "\"Z\": 1000, \"You\": {\"X\": 1000, \"Y\": 1000, \"Z\": 1000}}\n\n");
        ASSERT_EQ(sendReport(server.port(), report("\"Miner01\"", "1200", "1000", "1000")).status, 200);
        EXPECT_EQ(client.nextEvent(), "event: leave\ndata: {\"PlayerName\": \"Miner01\"}\n\n");
        ASSERT_EQ(sendReport(server.port(), report("\"Digger\"", "1000", "1000", "1099")).status, 200);
        EXPECT_EQ(client.nextEvent(),
                  "event: enter\ndata: {\"PlayerName\": \"Digger\", \"X\": 1000, \"Y\": 1000, "
                  "\"Z\": 1099, \"You\": {\"X\": 1000, \"Y\": 1000, \"Z\": 1000}}\n\n");
    }
    // The client has left and Scout has not reported since: no stream watches any more.
    const std::string open = "\nquorvane_streams{kind=\"open\"} 0\n";
    std::string metrics;
    // The server learns of the closed connection only later, so metrics are polled every 10 ms for
    // up to about two seconds.
    for (int tries = 0; tries < 200 && metrics.find(open) == std::string::npos; ++tries)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        metrics = httpExchange(server.port(), request("GET", "/metrics", "")).body;
    }
    EXPECT_NE(metrics.find(open), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nquorvane_streams{kind=\"near\"} 0\n"), std::string::npos) << metrics;
}
