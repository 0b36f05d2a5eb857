/*
 * Checks the read-only routes /map, /map.json, /players, /metrics and /messages over real sockets.
 * It covers who is admitted (a Password header, or HTTP Basic with the right password and any user
 * name), which methods and paths reach these routes, and what each route answers. renderMapData is
 * also called directly to pin its byte-exact output. A TestClock and a World filled directly show
 * when a whole-world answer is handed to a later reader and when it is rebuilt. The local helpers
 * basic and sample build an Authorization header and read one number out of the metrics text.
 */
#include "TestHttp.h"
#include "routes/Factory.h"
#include "routes/MapDataHandler.h"
#include "world/Report.h"
#include "world/World.h"

#include <Poco/Base64Encoder.h>
#include <gtest/gtest.h>
#include <sstream>

namespace
{

// The tests that loop over these paths expect the same rule on every one of them.
const std::string readOnlyPaths[] = {"/map", "/map.json", "/players", "/metrics", "/messages"};

std::string basic(const std::string& userAndPassword)
{
    std::ostringstream out;
    // The encoder writes into out, and close() flushes the final group with its padding, so close
    // must come before out.str().
    Poco::Base64Encoder encoder(out);
    encoder << userAndPassword;
    encoder.close();
    return "Authorization: Basic " + out.str() + "\r\n";
}

// The value of one sample line of the exposition, or -1 when it is missing.
double sample(const std::string& metrics, const std::string& series)
{
    // The leading newline and the trailing space match only a whole series name at the start of a
    // line. For series "a" in "\na 2\n", the value starts series.size() + 2 past the newline, and
    // stod stops at the next newline, giving 2.
    const std::size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + series.size() + 2));
}

} // namespace

// In Basic, only the text after the first colon is compared with the password, so "viewer:secret:"
// fails and a value with no colon fails. Any user name, even an empty one or one containing a
// space, is accepted. Malformed encodings and other schemes are refused. The last two cases show
// one right credential is enough when the other is wrong.
TEST(ReadOnlyRoutes, PasswordHeaderOrBasicAdmits)
{
    struct Case
    {
        std::string headers;
        bool admitted;
    } cases[] = {
        {"", false},
        {"Password: secret\r\n", true},
        {"Password: wrong\r\n", false},
        {basic("viewer:secret"), true},
        {basic(":secret"), true},
        {basic("any one:secret"), true},
        {basic("viewer:wrong"), false},
        {basic("viewer:"), false},
        {basic("secret"), false},
        {basic("viewer:secret:"), false},
        {"Authorization: Basic\r\n", false},
        {"Authorization: Basic %%%\r\n", false},
        {"Authorization: Basic dmlld2VyOnNlY3JldA\r\n", false},
        {"Authorization: Bearer secret\r\n", false},
        {"Password: wrong\r\n" + basic("viewer:secret"), true},
        {"Password: secret\r\n" + basic("viewer:wrong"), true},
    };
    for (const std::string& path : readOnlyPaths)
    {
        // A server per path keeps the refusals under the wrong-password limit.
        TestServer server;
        for (const Case& c : cases)
        {
            const Answer answer = httpExchange(server.port(), request("GET", path, "", c.headers));
            const std::string what = path + " " + c.headers;
            // Admitted or not, the connection is closed after the answer.
            EXPECT_EQ(answer.headers.at("connection"), "Close") << what;
            if (c.admitted)
            {
                EXPECT_EQ(answer.status, 200) << what;
                EXPECT_EQ(answer.headers.at("content-length"), std::to_string(answer.body.size())) << what;
            }
            else
            {
                EXPECT_EQ(answer.statusLine, "HTTP/1.1 401 Unauthorized") << what;
                // A refusal carries a Basic challenge.
                EXPECT_EQ(answer.headers.at("www-authenticate"), "Basic realm=\"Quorvane\"") << what;
            }
        }
    }
}

// Outside the exact read-only paths a Basic login admits nothing: such requests get 501, while a
// right Password header gets 404 for unknown paths. Matching is exact and case-sensitive, so /MAP,
// /map/ and /map/x all miss. An absolute-form target is matched by its path alone.
TEST(ReadOnlyRoutes, OtherRequestsStayAsTheyWere)
{
    struct Case
    {
        std::string method;
        std::string uri;
        std::string headers;
        int status;
    } cases[] = {
        {"GET", "/", basic("viewer:secret"), 501},
        {"POST", "/updatePosition", basic("viewer:secret"), 501},
        // A route word in the query of an exact path leaves the request on that path.
        {"GET", "/map?updatePosition", basic("viewer:secret"), 200},
        {"GET", "/players?sendMessage", basic("viewer:secret"), 200},
        {"GET", "/map/x", basic("viewer:secret"), 501},
        {"GET", "/map/x", "", 501},
        {"GET", "/map/x", "Password: secret\r\n", 404},
        {"GET", "/players/x", "Password: secret\r\n", 404},
        {"GET", "/map/", "Password: secret\r\n", 404},
        {"GET", "/MAP", "Password: secret\r\n", 404},
        {"GET", "/players?sendMessage", "Password: secret\r\n", 200},
        // An absolute-form target goes by its path.
        {"GET", "http://127.0.0.1/players", "Password: secret\r\n", 200},
        {"GET", "http://127.0.0.1/players?updatePosition", basic("viewer:secret"), 200},
        {"GET", "http://127.0.0.1", "Password: secret\r\n", 404},
        {"POST", "http://127.0.0.1/updatePosition", basic("viewer:secret"), 501},
        {"GET", "/map?x=1", "Password: secret\r\n", 200},
    };
    TestServer server;
    for (const Case& c : cases)
    {
        const Answer answer = httpExchange(server.port(), request(c.method, c.uri, "", c.headers));
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.uri << " " << c.headers;
        // None of these answers carries a Basic challenge.
        EXPECT_EQ(answer.headers.count("www-authenticate"), 0u) << c.uri;
    }
    // A report is sent to a path that is no read-only route's; on one, it is no report.
    const Answer answer =
        httpExchange(server.port(), request("POST", "/map?updatePosition", report("\"Sly\"", "1", "2", "3")));
    // On a read-only path the query word does not make a report, so the POST gets the route's 405.
    EXPECT_EQ(answer.status, 405);
    const Answer elsewhere = httpExchange(
        server.port(), request("POST", "/maps?updatePosition", report("\"Sly\"", "1", "2", "3")));
    // On any other path, updatePosition in the query is enough to make a report, which is stored.
    EXPECT_EQ(elsewhere.status, 200);
    EXPECT_EQ(listedPlayers(elsewhere.body).at("Sly"), "1,2,3");
}

// Every method but GET and HEAD gets 405 with Allow: GET, HEAD and an empty body, and so does a
// GET that carries a body.
TEST(ReadOnlyRoutes, OnlyGetAndHeadWithoutBody)
{
    TestServer server;
    for (const std::string& path : readOnlyPaths)
    {
        for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "GET"})
        {
            // A body of one byte on GET stands for any body on an allowed method.
            const std::string body = method == "GET" ? "x" : "";
            const Answer answer = httpExchange(server.port(), request(method, path, body));
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 405 Method Not Allowed") << method << " " << path;
            EXPECT_EQ(answer.headers.at("allow"), "GET, HEAD") << method << " " << path;
            EXPECT_EQ(answer.headers.at("connection"), "Close");
            EXPECT_EQ(answer.body, "");
        }
        // A POST without a length would run until the client ends its side: refused on its header.
        const Answer unframed =
            httpExchange(server.port(), "POST " + path + " HTTP/1.1\r\nPassword: secret\r\n\r\n");
        EXPECT_EQ(unframed.statusLine, "HTTP/1.1 405 Method Not Allowed") << path;
        // A length too large for a number is a body all the same.
        const Answer huge = httpExchange(
            server.port(),
            "GET " + path + " HTTP/1.1\r\nPassword: secret\r\nContent-Length: 99999999999999999999\r\n\r\n");
        // A Content-Length too large to parse as a number still counts as a body and is refused.
        EXPECT_EQ(huge.statusLine, "HTTP/1.1 405 Method Not Allowed") << path;
        const Answer get = httpExchange(server.port(), request("GET", path, ""));
        const Answer head = httpExchange(server.port(), request("HEAD", path, ""));
        EXPECT_EQ(head.status, 200) << path;
        EXPECT_EQ(head.body, "") << path;
        EXPECT_EQ(head.headers.at("content-type"), get.headers.at("content-type")) << path;
        // These two bodies can differ between the GET and the HEAD, so only the other routes must
        // agree on length.
        if (path != "/metrics" && path != "/map.json")
        {
            EXPECT_EQ(head.headers.at("content-length"), get.headers.at("content-length")) << path;
        }
    }
}

TEST(ReadOnlyRoutes, PlayersIsTheAnswerOfAReport)
{
    TestServer server;
    // An empty table renders as "[\n\n]".
    EXPECT_EQ(httpExchange(server.port(), request("GET", "/players", "")).body, "[\n\n]");
    sendReport(server.port(), report("\"Ann\"", "1", "2", "3"));
    // A name with escaped quotes.
    sendReport(server.port(), report("\"Bo \\\"B\\\"\"", "4294967295", "0", "7"));
    const Answer latest = sendReport(server.port(), report("\"Cy\"", "10", "20", "30"));
    const Answer players = httpExchange(server.port(), request("GET", "/players", ""));
    // /players gives byte for byte what the newest report was answered with.
    EXPECT_EQ(players.body, latest.body);
    EXPECT_EQ(players.headers.at("content-type"), "application/json");
    EXPECT_EQ(listedPlayers(players.body).size(), 3u);
}

TEST(ReadOnlyRoutes, MapPageAndItsData)
{
    TestServer server;
    sendReport(server.port(), report("\"Ann\"", "1", "2", "3"));
    const Answer page = httpExchange(server.port(), request("GET", "/map", ""));
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<canvas id=\"map\""), std::string::npos);
    // The data URL is relative to the page, which is what lets it work behind a path prefix.
    EXPECT_NE(page.body.find("new URL('map.json', location.href)"), std::string::npos);
    // Nothing from elsewhere: the page works without the internet and behind a path prefix.
    EXPECT_EQ(page.body.find("http:"), std::string::npos);
    EXPECT_EQ(page.body.find("https:"), std::string::npos);
    // The script placeholder must have been replaced.
    EXPECT_EQ(page.body.find("@SCRIPT@"), std::string::npos);

    const Answer data = httpExchange(server.port(), request("GET", "/map.json", ""));
    EXPECT_EQ(data.headers.at("content-type"), "application/json");
    EXPECT_NE(data.body.find("\"reportsStored\": 1, \"players\": [\n{\"name\": \"Ann\", \"x\": 1, \"y\": 2, "
                             "\"z\": 3, \"silent\": "),
              std::string::npos)
        << data.body;
}

// The requests make two stored reports, one bad report, one oversized report, two password
// refusals (the wrong password on / and none on the first /metrics) and one request each to
// /players, /sendMessage and /nowhere.
TEST(ReadOnlyRoutes, MetricsCountWhatHappened)
{
    TestServer server;
    sendReport(server.port(), report("\"Ann\"", "1", "2", "3"));
    sendReport(server.port(), report("\"Bo\"", "1", "2", "3"));
    sendReport(server.port(), "not json");
    httpExchange(server.port(),
                 "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: 2000000\r\n\r\n");
    httpExchange(server.port(), request("GET", "/", "", "Password: wrong\r\n"));
    httpExchange(server.port(), request("GET", "/metrics", "", ""));
    httpExchange(server.port(), request("GET", "/players", ""));
    httpExchange(server.port(), request("GET", "/sendMessage", ""));
    httpExchange(server.port(), request("GET", "/nowhere", ""));

    const Answer answer =
        httpExchange(server.port(), request("GET", "/metrics", "", basic("prometheus:secret")));
    const std::string& metrics = answer.body;
    EXPECT_EQ(answer.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(sample(metrics, "quorvane_players"), 2);
    EXPECT_EQ(sample(metrics, "quorvane_reports_stored_total"), 2);
    EXPECT_EQ(sample(metrics, "quorvane_reports_refused_total{status=\"400\",reason=\"bad_report\"}"), 1);
    // A body over the limit is refused by the server front before any route sees it.
    EXPECT_EQ(sample(metrics, "quorvane_answers_total{status=\"413\"}"), 1);
    EXPECT_EQ(sample(metrics, "quorvane_reports_refused_total{status=\"503\",reason=\"table_full\"}"), 0);
    // Three reports reached the route: the two stored and the bad one. The oversized one never
    // did.
    EXPECT_EQ(sample(metrics, "quorvane_requests_total{route=\"updatePosition\"}"), 3);
    EXPECT_EQ(sample(metrics, "quorvane_requests_total{route=\"players\"}"), 1);
    EXPECT_EQ(sample(metrics, "quorvane_requests_total{route=\"sendMessage\"}"), 1);
    EXPECT_EQ(sample(metrics, "quorvane_requests_total{route=\"other\"}"), 1);
    EXPECT_EQ(sample(metrics, "quorvane_requests_total{route=\"metrics\"}"), 1);
    EXPECT_EQ(sample(metrics, "quorvane_password_refusals_total"), 2);
    // Two answers to reports and one to /players, each the size of the table then.
    EXPECT_GT(sample(metrics, "quorvane_answer_bytes_total"), 0);
    EXPECT_GE(sample(metrics, "quorvane_serving_threads"), 1);
    EXPECT_GE(sample(metrics, "quorvane_connections{state=\"open\"}"), 1);
    EXPECT_GT(sample(metrics, "quorvane_start_time_seconds"), 1.7e9);
    EXPECT_NE(metrics.find("# TYPE quorvane_reports_stored_total counter\n"), std::string::npos);
}

// Times and silent periods are written with three decimals, rounded (1700000000.0004 to .000,
// 12.3456 to 12.346). Names are written exactly as given, so the already escaped quotes pass
// through unchanged.
TEST(ReadOnlyRoutes, MapDataIsWrittenToTheByte)
{
    const std::vector<World::PlayerView> players = {{"Ann", 1, 2, 3, 0.25},
                                                    {"Bo \\\"B\\\"", 4294967295u, 0, 7, 12.3456}};
    EXPECT_EQ(
        renderMapData(players, 42, 1700000000.0004),
        "{\"seconds\": 1700000000.000, \"reportsStored\": 42, \"players\": [\n"
        "{\"name\": \"Ann\", \"x\": 1, \"y\": 2, \"z\": 3, \"silent\": 0.250},\n"
        "{\"name\": \"Bo \\\"B\\\"\", \"x\": 4294967295, \"y\": 0, \"z\": 7, \"silent\": 12.346}\n]}\n");
    EXPECT_EQ(renderMapData(std::vector<World::PlayerView>(), 0, 0.5),
              "{\"seconds\": 0.500, \"reportsStored\": 0, \"players\": [\n]}\n");

    World::MapView view;
    view.known = 9;
    view.matched = 5;
    // Grid 2 gives 2 by 2 cells, written two per line as "[1,0,\n3,1]". Axes 0 and 2 name the
    // plane "xz" and take low [10, 30] and high [110, 330] from the box.
    view.areas = {1, 0, 3, 1};
    view.box = Box{{10, 20, 30}, {110, 220, 330}};
    World::MapQuery query;
    query.axisA = 0;
    query.axisB = 2;
    query.grid = 2;
    EXPECT_EQ(renderMapData(view, query, 7, 2.0),
              "{\"seconds\": 2.000, \"reportsStored\": 7, \"players\": [\n], \"known\": 9, \"matched\": 5,\n"
              "\"areas\": {\"plane\": \"xz\", \"low\": [10, 30], \"high\": [110, 330], \"grid\": 2, "
              "\"counts\": [1,0,\n3,1]}}\n");
}

TEST(ReadOnlyRoutes, AWholeAnswerBuiltAfreshOffTheServingThreadIsSentAsAShared)
{
    using namespace std::chrono_literals;
    TestClock clock;
    Settings settings;
    settings.password = "secret";
    settings.keepAlive = true;
    // Answers of 4 kB are shared: a small world keeps the test quick under a sanitizer, well
    // within the 10 s a silent player is kept.
    Limits limits;
    // With the threshold lowered, the 300-player answers below are large enough to be shared.
    limits.sharedAnswerBytes = 4 * 1024;
    TestServer server(settings, limits, clock);
    World& world = server.program().pFactory->world();
    const auto store = [&](const std::string& name)
    {
        std::string ignored;
        // Stores straight into the World, bypassing HTTP.
        ASSERT_EQ(world.accept(makeReport(name, 1, 2, 3), ignored, Reach{0, 1}), World::Outcome::Stored);
    };
    for (int i = 0; i < 300; ++i)
        store("player" + std::to_string(i));
    Poco::Net::StreamSocket socket = connectTo(server.port());
    // A 10 s receive timeout turns a missing answer into a failure instead of a hang.
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    // Holds bytes read past one answer so the next readOneAnswer on this keep-alive connection
    // starts from them.
    std::string pending;
    const auto ask = [&](const std::string& method, const std::string& path)
    {
        const std::string text = request(method, path, "");
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        return readOneAnswer(socket, pending);
    };
    const auto headersOf = [](Answer answer)
    {
        // Date differs between answers, so it is left out when headers are compared.
        answer.headers.erase("date");
        return answer.headers;
    };

    for (const std::string path : {"/players", "/map.json"})
    {
        // Built where it is asked for, then shared for a moment.
        const Answer first = ask("GET", path);
        ASSERT_EQ(first.status, 200) << path;
        const Answer shared = ask("GET", path);
        EXPECT_TRUE(shared.body == first.body) << path;
        EXPECT_EQ(shared.headers.at("age"), "0") << path;

        // After a quiet while, the reader waits for the world as it is now, built elsewhere;
        // over the same connection, with the headers of any other answer.
        clock.advance(10s);
        store("newcomer" + path);
        const Answer fresh = ask("GET", path);
        ASSERT_EQ(fresh.status, 200) << path;
        EXPECT_NE(fresh.body.find("newcomer" + path), std::string::npos) << path;
        EXPECT_EQ(fresh.headers.at("content-length"), std::to_string(fresh.body.size())) << path;
        EXPECT_EQ(fresh.headers.at("age"), "0") << path;
        auto sameButLength = [&](Answer answer)
        {
            answer.headers.erase("content-length");
            return headersOf(answer);
        };
        // Only Content-Length may differ, since the newcomer makes the body longer.
        EXPECT_EQ(sameButLength(fresh), sameButLength(first)) << path;
        // HEAD too: the header alone, as for a shared answer.
        clock.advance(10s);
        const auto head = [&]
        {
            return httpExchange(server.port(),
                                request("HEAD", path, "", "Password: secret\r\nConnection: close\r\n"));
        };
        const Answer headFresh = head();
        EXPECT_EQ(headFresh.status, 200) << path;
        EXPECT_TRUE(headFresh.body.empty()) << path;
        const Answer headShared = head();
        EXPECT_EQ(headersOf(headFresh), headersOf(headShared)) << path;
        EXPECT_EQ(ask("GET", path).status, 200) << path;
    }
}
