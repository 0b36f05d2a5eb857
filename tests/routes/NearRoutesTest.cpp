/*
 * Checks how /updatePosition, /players and /map.json filter players around a point through a live
 * test server. seed puts four players around the origin at known distances, and arrayOf renders an
 * expected answer with renderPlayer, so comparing bodies byte for byte also checks order. The
 * tests cover the order with and without a limit, strict checking of near, limit and point
 * parameters before anything is stored, map counts per grid area past a page bound, the
 * max-players cap, and large answers built off the serving thread over one kept connection.
 */
#include "TestHttp.h"
#include "routes/Factory.h"
#include "world/PlayerTable.h"
#include "world/Report.h"
#include "world/World.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <set>

namespace
{

std::string reportTo(const std::string& query)
{
    return "/updatePosition" + query;
}

Answer reportWith(Poco::UInt16 port, const std::string& query, const std::string& body)
{
    return httpExchange(port, request("POST", reportTo(query), body));
}

// The answer array of these players, in this order, as the server writes it.
std::string
arrayOf(const std::vector<std::tuple<std::string, Poco::UInt32, Poco::UInt32, Poco::UInt32>>& players)
{
    // Players are joined by ",\n" between "[\n" and "\n]", the layout the server writes.
    std::string out = "[\n";
    for (std::size_t i = 0; i < players.size(); ++i)
    {
        const auto& [name, x, y, z] = players[i];
        out += (i ? ",\n" : "") + renderPlayer(name, x, y, z);
    }
    return out + "\n]";
}

// A world around the origin: two players in reach of 5, one just past it, one far.
void seed(Poco::UInt16 port)
{
    // Distances from the origin: Ann 0, Bo exactly 5 (a 3-4-5 triangle), Cy √26 ≈ 5.10, just past
    // 5, and Di 4000000000.
    sendReport(port, report("\"Ann\"", "0", "0", "0"));
    sendReport(port, report("\"Bo\"", "3", "4", "0"));
    sendReport(port, report("\"Cy\"", "0", "5", "1"));
    sendReport(port, report("\"Di\"", "4000000000", "0", "0"));
}

} // namespace

TEST(NearRoutes, ReportWithNearListsOnlyThePlayersInRange)
{
    TestServer server;
    seed(server.port());
    // Without a limit the order is the table's, as in a whole answer.
    const Answer near = reportWith(server.port(), "?near=5", report("\"Me\"", "0", "0", "0"));
    EXPECT_EQ(near.status, 200);
    EXPECT_EQ(listedPlayers(near.body),
              listedPlayers(arrayOf({{"Me", 0, 0, 0}, {"Ann", 0, 0, 0}, {"Bo", 3, 4, 0}})));
    EXPECT_EQ(near.headers.at("content-length"), std::to_string(near.body.size()));

    // With one, nearest first: the reporter before others as near, then by name.
    EXPECT_EQ(reportWith(server.port(), "?near=5&limit=3", report("\"Me\"", "0", "0", "0")).body,
              arrayOf({{"Me", 0, 0, 0}, {"Ann", 0, 0, 0}, {"Bo", 3, 4, 0}}));
    EXPECT_EQ(reportWith(server.port(), "?near=5&limit=2", report("\"Me\"", "0", "0", "0")).body,
              arrayOf({{"Me", 0, 0, 0}, {"Ann", 0, 0, 0}}));
    // near=0 with limit 1 keeps only the reporter.
    EXPECT_EQ(reportWith(server.port(), "?limit=1&near=0", report("\"Me\"", "0", "0", "0")).body,
              arrayOf({{"Me", 0, 0, 0}}));
    // Other parameters stay ignored, percent escapes are read, and the far player sees only itself.
    EXPECT_EQ(reportWith(server.port(), "?who=me&n%65ar=4294967295&x=1&limit=%39#frag",
                         report("\"Di\"", "4000000000", "0", "0"))
                  .body,
              arrayOf({{"Di", 4000000000u, 0, 0},
                       {"Bo", 3, 4, 0},
                       {"Ann", 0, 0, 0},
                       {"Me", 0, 0, 0},
                       {"Cy", 0, 5, 1}}));
    // Nobody else lies within 1000 of Di, so it sees only itself.
    EXPECT_EQ(reportWith(server.port(), "?near=1000", report("\"Di\"", "4000000000", "0", "0")).body,
              arrayOf({{"Di", 4000000000u, 0, 0}}));
}

TEST(NearRoutes, WithoutNearTheAnswerIsTheWholeTableAsBefore)
{
    TestServer server;
    seed(server.port());
    // None of these holds a parameter named exactly "near": names are case-sensitive and the
    // fragment is not part of the query.
    for (const std::string query : {"", "?", "?nearby=5", "?x=1&y=2", "?Near=5", "#near=5"})
    {
        const Answer answer = reportWith(server.port(), query, report("\"Ann\"", "0", "0", "0"));
        EXPECT_EQ(answer.status, 200) << query;
        // Equal to the /players body byte for byte, the same whole table in the same order.
        EXPECT_EQ(answer.body, httpExchange(server.port(), request("GET", "/players", "")).body) << query;
        EXPECT_EQ(listedPlayers(answer.body).size(), 4u) << query;
    }
}

TEST(NearRoutes, BadNearOrLimitIsRefusedAndStoresNothing)
{
    // 4294967295 is the largest 32-bit value; the limit's upper bound of 10000 is the default
    // here, and the cap test below shows it follows maxPlayers.
    const std::string number = "a whole number from 0 to 4294967295\n";
    const std::string limit = "a whole number from 1 to 10000\n";
    struct Case
    {
        std::string query;
        std::string reason;
    } cases[] = {
        {"?near=", "Invalid \"near\": not " + number},
        {"?near", "Invalid \"near\": not " + number},
        {"?near=abc", "Invalid \"near\": not " + number},
        {"?near=-1", "Invalid \"near\": not " + number},
        {"?near=+5", "Invalid \"near\": not " + number},
        {"?near=5.0", "Invalid \"near\": not " + number},
        {"?near=1e3", "Invalid \"near\": not " + number},
        {"?near=%205", "Invalid \"near\": not " + number},
        {"?near=4294967296", "Invalid \"near\": not " + number},
        {"?near=99999999999999999999999", "Invalid \"near\": not " + number},
        {"?near=5&near=6", "Invalid \"near\": given more than once\n"},
        {"?near=%zz", "Invalid \"near\": a broken percent escape\n"},
        {"?near=5%", "Invalid \"near\": a broken percent escape\n"},
        {"?near=5&limit=0", "Invalid \"limit\": not " + limit},
        {"?near=5&limit=10001", "Invalid \"limit\": not " + limit},
        {"?near=5&limit=", "Invalid \"limit\": not " + limit},
        {"?near=5&limit=two", "Invalid \"limit\": not " + limit},
        {"?limit=5", "Invalid \"limit\": it needs \"near\"\n"},
    };
    TestServer server;
    // Known is stored first so the bad reports below can be checked against a player that already
    // exists.
    sendReport(server.port(), report("\"Known\"", "1", "2", "3"));
    for (const Case& c : cases)
    {
        const Answer answer = reportWith(server.port(), c.query, report("\"New\"", "1", "2", "3"));
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 400 Bad Request") << c.query;
        EXPECT_EQ(answer.body, c.reason) << c.query;
        // A known player's report with a bad query changes nothing either.
        EXPECT_EQ(reportWith(server.port(), c.query, report("\"Known\"", "9", "9", "9")).status, 400)
            << c.query;
    }
    // Only Known at its first place remains: every query was checked before any report was stored.
    const std::map<std::string, std::string> expected{{"Known", "1,2,3"}};
    EXPECT_EQ(listedPlayers(httpExchange(server.port(), request("GET", "/players", "")).body), expected);
}

TEST(NearRoutes, ReadOnlyRoutesLookAroundAPoint)
{
    TestServer server;
    seed(server.port());
    // Without a reporter the point comes from x, y and z; Cy at about 5.10 is outside 5.
    const Answer players = httpExchange(server.port(), request("GET", "/players?near=5&x=0&y=0&z=0", ""));
    EXPECT_EQ(players.status, 200);
    EXPECT_EQ(listedPlayers(players.body), listedPlayers(arrayOf({{"Ann", 0, 0, 0}, {"Bo", 3, 4, 0}})));
    // At 6 Cy is in range, but limit 2 keeps the nearest two.
    EXPECT_EQ(httpExchange(server.port(), request("GET", "/players?near=6&x=0&y=0&z=0&limit=2", "")).body,
              arrayOf({{"Ann", 0, 0, 0}, {"Bo", 3, 4, 0}}));

    const Answer map = httpExchange(server.port(), request("GET", "/map.json?near=6&x=0&y=0&z=0", ""));
    EXPECT_EQ(map.status, 200);
    Poco::JSON::Object::Ptr pData = Poco::JSON::Parser().parse(map.body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(pData->getValue<int>("known"), 4);
    // known counts all four players, matched the three within 6 of the origin.
    EXPECT_EQ(pData->getValue<int>("matched"), 3);
    std::set<std::string> names;
    for (std::size_t i = 0; i < pData->getArray("players")->size(); ++i)
        names.insert(pData->getArray("players")->getObject(i)->getValue<std::string>("name"));
    EXPECT_EQ(names, (std::set<std::string>{"Ann", "Bo", "Cy"}));

    struct Case
    {
        std::string path;
        std::string reason;
    } refused[] = {
        {"/players?near=5&x=0&y=0", "Invalid \"z\": missing, it needs a whole number from 0 to 4294967295\n"},
        {"/players?near=5&x=0&y=0&z=-1", "Invalid \"z\": not a whole number from 0 to 4294967295\n"},
        {"/players?x=0&y=0&z=0", "Invalid \"x\": it needs \"near\"\n"},
        {"/map.json?near=x&x=0&y=0&z=0", "Invalid \"near\": not a whole number from 0 to 4294967295\n"},
        {"/map.json?box=1,2,3,4,5", "Invalid \"box\": not six whole numbers x0,y0,z0,x1,y1,z1 from 0 to "
                                    "4294967295\n"},
        {"/map.json?box=1,2,3,4,5,6,7", "Invalid \"box\": not six whole numbers x0,y0,z0,x1,y1,z1 from 0 to "
                                        "4294967295\n"},
        {"/map.json?box=5,0,0,4,9,9", "Invalid \"box\": a low bound above its high bound\n"},
        {"/map.json?plane=xx", "Invalid \"plane\": not xy, xz or yz\n"},
        {"/map.json?grid=0", "Invalid \"grid\": not a whole number from 1 to 256\n"},
        {"/map.json?most=0", "Invalid \"most\": not a whole number from 1 to 10000\n"},
    };
    for (const Case& c : refused)
    {
        const Answer answer = httpExchange(server.port(), request("GET", c.path, ""));
        EXPECT_EQ(answer.status, 400) << c.path;
        EXPECT_EQ(answer.body, c.reason) << c.path;
    }
    // Still read-only first.
    EXPECT_EQ(httpExchange(server.port(), request("POST", "/players?near=x", "")).status, 405);
}

TEST(NearRoutes, MapCountsPerAreaPastItsBound)
{
    TestServer server;
    seed(server.port());
    // Three of the four in the box, two of them more than the page wants: counts instead.
    const std::string box = "/map.json?box=0,0,0,9,9,9&plane=xy&grid=2";
    Poco::JSON::Object::Ptr pData =
        Poco::JSON::Parser()
            .parse(httpExchange(server.port(), request("GET", box + "&most=2", "")).body)
            .extract<Poco::JSON::Object::Ptr>();
    // most=2 is below the 3 matched, so no players are listed and areas are counted instead.
    EXPECT_EQ(pData->getValue<int>("matched"), 3);
    EXPECT_EQ(pData->getArray("players")->size(), 0u);
    Poco::JSON::Object::Ptr pAreas = pData->getObject("areas");
    ASSERT_TRUE(pAreas);
    // Columns along X, rows along Y, each of 5 units: Ann (0,0), Bo (3,4), Cy (0,5).
    std::vector<int> counts;
    for (std::size_t i = 0; i < pAreas->getArray("counts")->size(); ++i)
        counts.push_back(pAreas->getArray("counts")->getElement<int>(static_cast<unsigned>(i)));
    // Read as row times two plus column: Ann and Bo share row 0, column 0 (index 0), and Cy with y
    // 5 falls in row 1, column 0 (index 2).
    EXPECT_EQ(counts, (std::vector<int>{2, 0, 1, 0}));

    pData = Poco::JSON::Parser()
                .parse(httpExchange(server.port(), request("GET", box + "&most=3", "")).body)
                .extract<Poco::JSON::Object::Ptr>();
    // most=3 equals the matched count, so the players are listed and no areas appear.
    EXPECT_EQ(pData->getArray("players")->size(), 3u);
    EXPECT_FALSE(pData->has("areas"));
    // The whole world in one grid: the far player counts in the right column.
    pData = Poco::JSON::Parser()
                .parse(httpExchange(server.port(), request("GET", "/map.json?most=1&grid=4", "")).body)
                .extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(pData->getObject("areas")->getArray("counts")->getElement<int>(0), 3);
    // With four columns along X, the three players near the origin share index 0 and Di at x
    // 4000000000 lands in index 3.
    EXPECT_EQ(pData->getObject("areas")->getArray("counts")->getElement<int>(3), 1);
}

TEST(NearRoutes, MaxPlayersSettingCapsTheTable)
{
    Settings settings;
    settings.password = "secret";
    settings.address = "127.0.0.1";
    settings.maxPlayers = 2;
    // The cap goes in through Settings and must show up in the program's limits.
    const std::unique_ptr<Program> pProgram = buildProgram(settings, Limits());
    EXPECT_EQ(pProgram->limits.maxPlayers, 2u);
    pProgram->pFront->start();
    const Poco::UInt16 port = pProgram->pFront->port();
    EXPECT_EQ(sendReport(port, report("\"a\"", "1", "1", "1")).status, 200);
    EXPECT_EQ(sendReport(port, report("\"b\"", "1", "1", "1")).status, 200);
    // A third new name is past the cap of 2, so it gets 503.
    EXPECT_EQ(sendReport(port, report("\"c\"", "1", "1", "1")).status, 503);
    // The limit's range follows the cap.
    EXPECT_EQ(reportWith(port, "?near=5&limit=3", report("\"a\"", "1", "1", "1")).body,
              "Invalid \"limit\": not a whole number from 1 to 2\n");
}

TEST(NearRoutes, AnAnswerOfMuchOfTheWorldIsBuiltOffTheServingThreadAndSentAsAnyOther)
{
    TestServer server("secret", Limits(), true);
    World& world = server.program().pFactory->world();
    // More than a near question takes from the index: such an answer is built elsewhere.
    const std::size_t players = World::TAKE_ROSTER_PAST + 100;
    for (std::size_t i = 0; i < players; ++i)
    {
        std::string ignored;
        ASSERT_EQ(world.accept(makeReport("p" + std::to_string(i), Poco::UInt32(i + 1), 0, 0), ignored,
                               Reach{0, 1}),
                  World::Outcome::Stored);
    }
    Poco::Net::StreamSocket socket = connectTo(server.port());
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    // Bytes read past one answer are kept here and used for the next answer on this connection.
    std::string pending;
    const auto ask = [&](const std::string& query)
    {
        const std::string text = request("POST", reportTo(query), report("\"Me\"", "0", "0", "0"));
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        return readOneAnswer(socket, pending);
    };

    // Over one kept connection: the whole world, the nearest few of it, then a small answer.
    const Answer wide = ask("?near=4294967295");
    ASSERT_EQ(wide.status, 200) << wide.raw.substr(0, 200);
    EXPECT_EQ(listedPlayers(wide.body).size(), players + 1);
    EXPECT_EQ(wide.headers.at("content-length"), std::to_string(wide.body.size()));
    // A limit sorts by distance: Me at 0, p0 at 1, p1 at 2.
    EXPECT_EQ(ask("?near=4294967295&limit=3").body,
              arrayOf({{"Me", 0, 0, 0}, {"p0", 1, 0, 0}, {"p1", 2, 0, 0}}));
    // near=2 includes p1 at exactly 2, so three players come back.
    const Answer small = ask("?near=2");
    EXPECT_EQ(listedPlayers(small.body),
              (std::map<std::string, std::string>{{"Me", "0,0,0"}, {"p0", "1,0,0"}, {"p1", "2,0,0"}}));
    // The same headers as any report's answer, but for the length.
    auto headersOf = [](Answer answer)
    {
        answer.headers.erase("content-length");
        answer.headers.erase("date");
        return answer.headers;
    };
    // Headers must match once length and date are dropped, so the answer built elsewhere goes out
    // the same way as a small one.
    EXPECT_EQ(headersOf(wide), headersOf(small));
}
