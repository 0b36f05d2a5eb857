/*
 * Runs the message routes against a live test server: POST /sendMessage stores a message, GET
 * /messages reads stored messages back by reader, id and wait, and /metrics exposes the counters
 * these steps move. The helpers in the anonymous namespace build request bodies and exchanges,
 * turn JSON answers into ids and texts, build Basic authorization headers and pull one sample from
 * the metrics text. Each test starts its own TestServer, so message ids count from 1 in every
 * test. The wait tests poll the waiting-request gauge before sending or stopping, so the send or
 * stop lands only after the readers are parked.
 */
#include "TestHttp.h"
#include "world/Report.h"

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace
{

// Pastes the strings into the JSON as they are, so callers pass text without quotes or
// backslashes; an empty `to` leaves the "To" key out, which the first test shows reaches every
// reader.
std::string message(const std::string& from, const std::string& to, const std::string& text)
{
    return "{\"From\": \"" + from + "\"" + (to.empty() ? "" : ", \"To\": \"" + to + "\"") + ", \"Text\": \"" +
           text + "\"}";
}

Answer send(Poco::UInt16 port, const std::string& body)
{
    return httpExchange(port, request("POST", "/sendMessage", body));
}

// The default header gives the password "secret", the one these tests hand TestServer; passing an
// empty string sends no credentials at all.
Answer read(Poco::UInt16 port, const std::string& query, const std::string& headers = "Password: secret\r\n")
{
    return httpExchange(port, request("GET", "/messages" + query, "", headers));
}

// Id and text of each message in an answer.
std::vector<std::pair<Poco::UInt64, std::string>> listed(const std::string& body)
{
    std::vector<std::pair<Poco::UInt64, std::string>> found;
    Poco::JSON::Parser parser;
    // extract throws if the body is not a JSON array, which fails the calling test instead of
    // yielding an empty list.
    const auto pArray = parser.parse(body).extract<Poco::JSON::Array::Ptr>();
    for (std::size_t i = 0; i < pArray->size(); ++i)
    {
        const auto pObject = pArray->getObject(static_cast<unsigned>(i));
        found.emplace_back(pObject->getValue<Poco::UInt64>("Id"), pObject->getValue<std::string>("Text"));
    }
    return found;
}

std::vector<Poco::UInt64> ids(const std::string& body)
{
    std::vector<Poco::UInt64> found;
    for (const auto& entry : listed(body))
        found.push_back(entry.first);
    return found;
}

// Closing the encoder flushes the last partial group with its padding; without it the header would
// carry a truncated token.
std::string basic(const std::string& userAndPassword)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << userAndPassword;
    encoder.close();
    return "Authorization: Basic " + out.str() + "\r\n";
}

// Matching "\n" + series + " " makes the whole name match, so "quorvane_messages" does not hit
// "quorvane_messages_stored_total", and the +2 skips that newline and space: in
// "\nquorvane_messages 3\n" stod reads "3\n" as 3. A series that is missing gives -1.
double sample(const std::string& metrics, const std::string& series)
{
    const std::size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + series.size() + 2));
}

using Ids = std::vector<Poco::UInt64>;

} // namespace

// Stores three messages: 1 from Miner01 to Scout, 2 to everyone, and 3 with a numeric From
// addressed to "Miner 01".
TEST(MessagesRoute, AddressedAndBroadcastMessagesReachTheirReaders)
{
    TestServer server;
    EXPECT_EQ(send(server.port(), message("Miner01", "Scout", "come to 1520, 884")).statusLine,
              "HTTP/1.1 204 No Content");
    // An empty `to` builds a body with no "To" key, so this is message 2, the broadcast.
    EXPECT_EQ(send(server.port(), message("Miner01", "", "leaving")).status, 204);
    // A number for "From" is still taken; this becomes message 3.
    EXPECT_EQ(send(server.port(), "{\"From\": 7, \"To\": \"Miner 01\", \"Text\": \"need help\"}").status,
              204);

    const struct
    {
        std::string query;
        std::string headers;
        Ids ids;
    } cases[] = {
        {"?for=Scout", "Password: secret\r\n", {1, 2}},
        {"?for=Scout&after=1", "Password: secret\r\n", {2}},
        {"?for=Miner%2001", "Password: secret\r\n", {2, 3}},
        {"?for=Miner01", basic("viewer:secret"), {2}},
        {"", basic("viewer:secret"), {1, 2, 3}},
        {"?after=2&wait=0", "Password: secret\r\n", {3}},
        {"?unknown=1&for=Scout", "Password: secret\r\n", {1, 2}},
    };
    // Expected ids per case: Scout gets its own message and the broadcast; Miner%2001 decodes to
    // "Miner 01"; Miner01 gets only the broadcast, not the message it sent; no "for" lists all;
    // Basic credentials with any user name work as the password; unknown parameters are ignored.
    for (const auto& c : cases)
    {
        const Answer answer = read(server.port(), c.query, c.headers);
        EXPECT_EQ(answer.status, 200) << c.query;
        EXPECT_EQ(answer.headers.at("content-type"), "application/json") << c.query;
        EXPECT_EQ(answer.headers.at("cache-control"), "no-store") << c.query;
        EXPECT_EQ(ids(answer.body), c.ids) << c.query << " " << answer.body;
    }
    // Scout has nothing past id 2, which is an empty JSON array with status 200, not a 404 or 204.
    const Answer nothing = read(server.port(), "?for=Scout&after=2");
    EXPECT_EQ(nothing.status, 200);
    EXPECT_EQ(nothing.body, "[]");
    // Message 3's text survives even though its From was a number.
    EXPECT_EQ(listed(read(server.port(), "?after=2").body).at(0).second, "need help");
}

TEST(MessagesRoute, ABotWhoseNameHoldsARouteWordReadsItsMessages)
{
    TestServer server;
    for (const std::string word :
         {"updatePosition", "sendMessage", "map", "map.json", "players", "metrics", "messages"})
    {
        // The route word sits in the query after /messages, so only the path may pick the route;
        // each name must still reach the messages handler.
        const std::string name = word + "Bot";
        ASSERT_EQ(send(server.port(), message("Ops", name, "to " + name)).status, 204) << name;
        const Answer byHeader = read(server.port(), "?for=" + name);
        ASSERT_EQ(byHeader.status, 200) << name;
        EXPECT_EQ(listed(byHeader.body).back().second, "to " + name);
        // A right password through Basic is never a wrong guess, however often it comes.
        for (int i = 0; i < 25; ++i)
        {
            const Answer byBasic = read(server.port(), "?for=" + name, basic("viewer:secret"));
            ASSERT_EQ(byBasic.status, 200) << name << " read " << i;
            EXPECT_EQ(listed(byBasic.body).back().second, "to " + name);
        }
    }
}

TEST(MessagesRoute, ABadBodyStoresNothing)
{
    // Text is capped at 16 bytes here so the too-long case needs only 17 characters.
    Limits limits;
    limits.messageTextBytes = 16;
    TestServer server("secret", limits);
    // One byte past the name limit; the expected reasons below show that limit is 256 by default.
    const std::string longName(Limits().nameBytes + 1, 'n');
    std::string controls; // 50 characters, 300 bytes in an answer
    for (int i = 0; i < 50; ++i)
        controls += "\\u0001";
    const struct
    {
        std::string body;
        std::string reason;
    } cases[] = {
        {"hello", "Message is not a JSON object: "},
        {"[1, 2]", "Message is not a JSON object"},
        {"{\"From\": \"a\", \"Text\": \"x\"", "Message is not a JSON object: "},
        {"{\"Text\": \"x\"}", "Invalid \"From\": "},
        {"{\"From\": null, \"Text\": \"x\"}", "Invalid \"From\": "},
        {"{\"From\": \"" + longName + "\", \"Text\": \"x\"}",
         "Invalid \"From\": longer than 256 bytes as written in the answer\n"},
        {"{\"From\": \"a\", \"To\": \"" + longName + "\", \"Text\": \"x\"}",
         "Invalid \"To\": longer than 256 bytes as written in the answer\n"},
        // Control characters count as the answer writes them: 6 bytes each.
        {"{\"From\": \"" + controls + "\", \"Text\": \"x\"}",
         "Invalid \"From\": longer than 256 bytes as written in the answer\n"},
        {"{\"From\": \"a\"}", "Invalid \"Text\": missing\n"},
        {"{\"From\": \"a\", \"Text\": 5}", "Invalid \"Text\": not a string\n"},
        {"{\"From\": \"a\", \"Text\": null}", "Invalid \"Text\": not a string\n"},
        {"{\"From\": \"a\", \"Text\": \"" + std::string(17, 't') + "\"}",
         "Invalid \"Text\": longer than 16 bytes\n"},
    };
    // Only the start of each reason is compared, since parser errors add detail after the ": ".
    for (const auto& c : cases)
    {
        const Answer answer = send(server.port(), c.body);
        EXPECT_EQ(answer.status, 400) << c.body;
        EXPECT_EQ(answer.headers.at("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.body.substr(0, c.reason.size()), c.reason) << answer.body;
        // Every refusal ends in a newline, whatever its detail.
        EXPECT_EQ(answer.body.back(), '\n');
    }
    // An empty body is what the route always took: 204, and nothing is stored.
    EXPECT_EQ(send(server.port(), "").statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(read(server.port(), "").body, "[]");
    // A stored-count of 0 shows that neither the refused bodies nor the empty one stored anything.
    EXPECT_EQ(sample(httpExchange(server.port(), request("GET", "/metrics", "")).body,
                     "quorvane_messages_stored_total"),
              0);

    // The longest text and a null To (every bot) are taken.
    EXPECT_EQ(
        send(server.port(), "{\"From\": \"a\", \"To\": null, \"Text\": \"" + std::string(16, 't') + "\"}")
            .status,
        204);
    // The null To reaches a reader of any name, and its id of 1 shows no refused body used up an
    // id.
    EXPECT_EQ(ids(read(server.port(), "?for=anyone").body), Ids{1});
}

// Every refusal here is a 400 whose body is exactly the reason text.
TEST(MessagesRoute, QueriesThatCannotBeReadAreRefused)
{
    TestServer server;
    const struct
    {
        std::string query;
        std::string reason;
    } cases[] = {
        {"?after=-1", "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=1.5", "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=", "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=99999999999999999999",
         "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?after=18446744073709551616",
         "Invalid \"after\": not a whole number from 0 to 18446744073709551615\n"},
        {"?wait=31", "Invalid \"wait\": not a number of seconds from 0 to 30\n"},
        {"?wait=30.001", "Invalid \"wait\": not a number of seconds from 0 to 30\n"},
        {"?wait=-1", "Invalid \"wait\": not a number of seconds from 0 to 30\n"},
        {"?wait=1e1", "Invalid \"wait\": not a number of seconds from 0 to 30\n"},
        {"?wait=soon", "Invalid \"wait\": not a number of seconds from 0 to 30\n"},
        {"?last=x", "Invalid \"last\": not a whole number from 0 to 18446744073709551615\n"},
        {"?for=" + std::string(Limits().nameBytes + 1, 'n'), "Invalid \"for\": longer than 256 bytes\n"},
        {"?for=%zz", "Invalid \"for\": a broken percent escape\n"},
        // One rule for every route: a parameter given twice is ambiguous.
        {"?for=Scout&for=Miner01", "Invalid \"for\": given more than once\n"},
    };
    for (const auto& c : cases)
    {
        const Answer answer = read(server.port(), c.query);
        EXPECT_EQ(answer.status, 400) << c.query;
        EXPECT_EQ(answer.body, c.reason) << c.query;
    }
    // Decimal seconds are allowed, so 0.000 is a valid wait while 30.001 and 1e1 are not.
    EXPECT_EQ(read(server.port(), "?wait=0.000&after=0").status, 200);
    // 18446744073709551615 is the largest 64-bit value and is taken, while one more,
    // 18446744073709551616, is refused above.
    EXPECT_EQ(read(server.port(), "?after=18446744073709551615").status, 200);
    EXPECT_EQ(read(server.port(), "", "").statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(read(server.port(), "", "Password: wrong\r\n").statusLine, "HTTP/1.1 401 Unauthorized");
    // /messages takes no POST; the 405 comes before anything is stored, as the empty read after
    // shows.
    const Answer post = httpExchange(server.port(), request("POST", "/messages", message("a", "", "x")));
    EXPECT_EQ(post.statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(read(server.port(), "").body, "[]");
}

TEST(MessagesRoute, TheOldestAreDroppedPastTheCount)
{
    Limits limits;
    // Keeping only 3 messages, messages 1 and 2 are dropped when 4 and 5 arrive.
    limits.messagesKept = 3;
    TestServer server("secret", limits);
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(send(server.port(), message("Miner01", "", "m" + std::to_string(i))).status, 204);
    // after=1 starts past a message that is gone, and 2 is gone too, so the list starts at 3.
    EXPECT_EQ(ids(read(server.port(), "?after=1").body), (Ids{3, 4, 5}));
    EXPECT_EQ(ids(read(server.port(), "?after=4").body), (Ids{5}));
    // last=2 takes the newest two of the three kept.
    EXPECT_EQ(ids(read(server.port(), "?last=2").body), (Ids{4, 5}));
    const std::string metrics = httpExchange(server.port(), request("GET", "/metrics", "")).body;
    EXPECT_EQ(sample(metrics, "quorvane_messages_stored_total"), 5);
    EXPECT_EQ(sample(metrics, "quorvane_messages_dropped_total{reason=\"full\"}"), 2);
    EXPECT_EQ(sample(metrics, "quorvane_messages_dropped_total{reason=\"expired\"}"), 0);
    EXPECT_EQ(sample(metrics, "quorvane_messages"), 3);
    // Delivered counts each message in each answer: the three reads listed 3, 1 and 2 messages.
    EXPECT_EQ(sample(metrics, "quorvane_messages_delivered_total"), 3 + 1 + 2);
    EXPECT_GT(sample(metrics, "quorvane_message_bytes"), 0);
    EXPECT_EQ(sample(metrics, "quorvane_requests_waiting"), 0);
    // Counts only the three reads; the sends go to /sendMessage and do not count under this route.
    EXPECT_EQ(sample(metrics, "quorvane_requests_total{route=\"messages\"}"), 3);
}

TEST(MessagesRoute, AWaitThatTimesOutGetsAnEmptyList)
{
    Limits limits;
    // With messageWait at 300 ms the longest wait accepted is 0.3 seconds, so 0.4 is refused
    // below.
    limits.messageWait = std::chrono::milliseconds(300);
    TestServer server("secret", limits);
    // This message is for Other, so it must not end Scout's wait.
    send(server.port(), message("Miner01", "Other", "not for Scout"));
    const Answer answer = read(server.port(), "?for=Scout&wait=0.3");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.at("content-type"), "application/json");
    EXPECT_EQ(answer.body, "[]");
    EXPECT_EQ(read(server.port(), "?wait=0.4").status, 400);
}

TEST(MessagesRoute, AWaitIsAnsweredByANewMessage)
{
    TestServer server;
    send(server.port(), message("Miner01", "Scout", "before"));
    // Readers: Scout past 1, everyone past 1, and Other past 0, which has nothing since message 1
    // is for Scout.
    std::vector<std::future<Answer>> readers;
    for (const std::string query :
         {"?for=Scout&after=1&wait=30", "?after=1&wait=30", "?for=Other&after=0&wait=30"})
        readers.push_back(
            std::async(std::launch::async, [&server, query] { return read(server.port(), query); }));
    // Each reader is waiting once the metrics count it.
    for (int i = 0; i < 500; ++i)
    {
        if (sample(httpExchange(server.port(), request("GET", "/metrics", "")).body,
                   "quorvane_requests_waiting") == 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    send(server.port(), message("Miner01", "Scout", "come to 1520, 884"));
    // Message 2 is for Scout, so it ends the first two waits; the reader for Other keeps waiting.
    for (int i = 0; i < 2; ++i)
    {
        const Answer answer = readers[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.at("content-type"), "application/json");
        EXPECT_EQ(listed(answer.body),
                  (std::vector<std::pair<Poco::UInt64, std::string>>{{2, "come to 1520, 884"}}));
    }
    send(server.port(), message("Miner01", "", "everyone"));
    // The broadcast is for every reader, so it finally answers the reader for Other with id 3
    // alone.
    EXPECT_EQ(ids(readers[2].get().body), (Ids{3}));
}

TEST(MessagesRoute, TheStopEndsWaitingRequestsAtOnce)
{
    Limits limits;
    // Far past the client's patience below: the stop must not wait for the grace or the wait.
    limits.stopGrace = std::chrono::seconds(60);
    auto pServer = std::make_unique<TestServer>("secret", limits);
    // A raw socket is used so the request can be in flight while the server stops.
    Poco::Net::StreamSocket socket = connectTo(pServer->port());
    // Fifteen seconds is far below both the 30-second wait and the 60-second grace, so the answer
    // only arrives in time if the stop ends the wait.
    socket.setReceiveTimeout(Poco::Timespan(15, 0));
    const std::string asked = request("GET", "/messages?wait=30", "");
    socket.sendBytes(asked.data(), static_cast<int>(asked.size()));
    for (int i = 0; i < 500; ++i)
    {
        if (sample(httpExchange(pServer->port(), request("GET", "/metrics", "")).body,
                   "quorvane_requests_waiting") == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The stop runs on its own thread so this thread can read the answer while stop is still under
    // way.
    std::thread stopper([&pServer] { pServer->front().stop(); });
    const Answer answer = readAnswer(socket);
    stopper.join();
    EXPECT_EQ(answer.status, 200);
    // A stopped wait answers like a timed-out one: 200 with an empty list.
    EXPECT_EQ(answer.body, "[]");
}
