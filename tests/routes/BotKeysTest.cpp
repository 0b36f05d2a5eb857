/*
 * Runs a test server whose bots have keys, kept as SHA-256 digests in a keys file, and checks over
 * HTTP what each credential may do. A bot key reports, sends, reads and listens only under its own
 * name; the operator password may do everything; an unknown key counts as a wrong password.
 * KeyedWorld owns the server, its test clock and the keys file. It writes the file before starting
 * the server, and a test may rewrite the file and then call reload. Other tests cover what reload
 * ends, the per-player report rate with its Retry-After, and strict reading of the file.
 */
#include "routes/BotKeys.h"
#include "StreamClient.h"
#include "TestHttp.h"

#include <Poco/Base64Encoder.h>
#include <Poco/TemporaryFile.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace
{

// The keys as a bot sends them; the file holds only their digests, made by keysText.
const std::string minerKey = "miner-key-0123456789abcdefghijklmnop";
const std::string scoutKey = "scout-key-0123456789abcdefghijklmnop";
const std::string operatorPassword = "operator-password-0123456789";

// Builds one JSON object of name to digest text; the comma goes in only once text holds more than
// the opening brace. Names are pasted unescaped, so they must not hold quotes.
std::string keysText(const std::vector<std::pair<std::string, std::string>>& bots)
{
    std::string text = "{";
    for (const auto& [name, key] : bots)
        text += std::string(text.size() > 1 ? ", " : "") + "\"" + name + "\": \"" +
                BotKeys::digestText(BotKeys::digestOf(key)) + "\"";
    return text + "}";
}

// A world whose bots have keys: Miner01 and Scout, in a keys file the test may rewrite.
class KeyedWorld
{
public:
    // With keys false the file is still written but not given to the server, so only the operator
    // password is set.
    explicit KeyedWorld(std::optional<double> rate = std::nullopt, bool keys = true, bool keepAlive = false,
                        std::optional<std::size_t> maxPlayers = std::nullopt)
    {
        // The temporary file's path is made a directory so that keys.json can be written inside
        // it.
        std::filesystem::create_directories(_dir.path());
        write(keysText({{"Miner01", minerKey}, {"Scout", scoutKey}}));
        Settings settings;
        settings.password = operatorPassword;
        settings.keepAlive = keepAlive;
        if (keys)
            settings.botKeys = file().string();
        settings.reportsPerSecond = rate;
        settings.maxPlayers = maxPlayers;
        // The clock is a member declared before _pServer, so it is built before the server that is
        // given it and destroyed after it.
        _pServer = std::make_unique<TestServer>(settings, Limits(), clock);
    }

    std::filesystem::path file() const { return std::filesystem::path(_dir.path()) / "keys.json"; }
    void write(const std::string& text) const { std::ofstream(file()) << text; }
    Poco::UInt16 port() const { return _pServer->port(); }
    // Used only by tests whose world has a keys file.
    BotKeys& keys() { return *_pServer->program().pBotKeys; }

    Answer send(const std::string& method, const std::string& uri, const std::string& body,
                const std::string& credential) const
    {
        // Read to the close, so said to a world that keeps connections.
        return httpExchange(port(), request(method, uri, body, credential + "Connection: close\r\n"));
    }
    // The same value goes to x, y and z, so a stored player lists as "9,9,9" for xyz "9"; the
    // credential is a whole header line.
    Answer reportAs(const std::string& credential, const std::string& name,
                    const std::string& xyz = "1") const
    {
        return send("POST", "/updatePosition", report("\"" + name + "\"", xyz, xyz, xyz), credential);
    }
    // Read with the operator password, so every stored player is listed whatever a bot key may
    // see.
    std::map<std::string, std::string> players() const
    {
        return listedPlayers(send("GET", "/players", "", password(operatorPassword)).body);
    }

    // Each returns a whole header line with its CRLF, ready to join the header block built by
    // request.
    static std::string password(const std::string& key) { return "Password: " + key + "\r\n"; }
    static std::string bearer(const std::string& key) { return "Authorization: Bearer " + key + "\r\n"; }

    TestClock clock;

private:
    Poco::TemporaryFile _dir;
    std::unique_ptr<TestServer> _pServer;
};

// Builds a Basic credential header from "user:password"; close writes out the last, padded group.
std::string basic(const std::string& userAndPassword)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << userAndPassword;
    encoder.close();
    return "Authorization: Basic " + out.str() + "\r\n";
}

// Text is pasted unescaped into the JSON: callers pass plain words.
std::string message(const std::string& from, const std::string& text)
{
    return "{\"From\": \"" + from + "\", \"Text\": \"" + text + "\"}";
}

} // namespace

TEST(BotKeys, ABotReportsOnlyInItsOwnNameAndAnotherNameStoresNothing)
{
    KeyedWorld world;
    // Scout's position is set to 5 first; every case below reports 9, so a 9 under Scout would
    // mean a forged report was stored.
    ASSERT_EQ(world.reportAs(KeyedWorld::password(scoutKey), "Scout", "5").status, 200);
    struct Case
    {
        std::string credential;
        std::string name;
        int status;
        std::string reason;
    } cases[] = {
        {KeyedWorld::password(minerKey), "Miner01", 200, ""},
        {KeyedWorld::bearer(minerKey), "Miner01", 200, ""},
        {"Authorization: bearer   " + minerKey + "\r\n", "Miner01", 200, ""},
        {KeyedWorld::password(minerKey), "Scout", 403,
         "This key is the key of \"Miner01\": it reports only as \"Miner01\"\n"},
        {KeyedWorld::bearer(minerKey), "Scout", 403,
         "This key is the key of \"Miner01\": it reports only as \"Miner01\"\n"},
        {KeyedWorld::password(minerKey), "miner01", 403,
         "This key is the key of \"Miner01\": it reports only as \"Miner01\"\n"},
        {KeyedWorld::password(scoutKey), "Miner01", 403,
         "This key is the key of \"Scout\": it reports only as \"Scout\"\n"},
    };
    // Bearer is accepted in any case and after several blanks; a name differing only in case, as
    // "miner01", is another name and refused.
    for (const Case& c : cases)
    {
        const Answer answer = world.reportAs(c.credential, c.name, "9");
        EXPECT_EQ(answer.status, c.status) << c.credential << c.name << answer.raw;
        if (c.status == 403)
        {
            EXPECT_EQ(answer.body, c.reason);
        }
        // Scout's position is the one Scout reported, whoever else tried.
        EXPECT_EQ(world.players().at("Scout"), "5,5,5") << c.credential << c.name;
    }
    EXPECT_EQ(world.players().at("Miner01"), "9,9,9");
    const std::string metrics =
        world.send("GET", "/metrics", "", KeyedWorld::password(operatorPassword)).body;
    // Four cases are refused for the name, so the counter reads exactly 4.
    EXPECT_NE(metrics.find("quorvane_refused_total{reason=\"not_your_name\"} 4\n"), std::string::npos)
        << metrics;
}

TEST(BotKeys, AKeyThatIsNoBotsIsAWrongPasswordDecidedOnTheHeader)
{
    KeyedWorld world;
    // The header alone, announcing a body that never comes: the answer does not wait for it.
    for (const std::string& credential :
         {KeyedWorld::password("no-such-key"), KeyedWorld::bearer("no-such-key"), KeyedWorld::password(""),
          KeyedWorld::bearer(minerKey.substr(1)), basic("Miner01:" + minerKey), std::string("X: y\r\n")})
    {
        // Wrong keys, an empty key, a key missing its first character, a bot key given as Basic,
        // and no credential at all each get 501.
        Poco::Net::StreamSocket socket = connectTo(world.port());
        const std::string header =
            "POST /updatePosition HTTP/1.1\r\n" + credential + "Content-Length: 1000\r\n\r\n";
        socket.sendBytes(header.data(), static_cast<int>(header.size()));
        // The 1000 announced body bytes are never sent, so this read returns only if the server
        // answers on the header alone.
        const Answer answer = readAnswer(socket);
        EXPECT_EQ(answer.status, 501) << credential;
    }
    // Counted by the wrong-password limit as any wrong password: the 21st in a second is held back.
    for (int i = 0; i < 20; ++i)
        world.reportAs(KeyedWorld::password("guess" + std::to_string(i)), "Miner01");
    // Twenty wrong guesses in one test-clock second reach the limit: the 21st is refused, and so
    // is the right key after it.
    EXPECT_EQ(world.reportAs(KeyedWorld::password("guess-last"), "Miner01").status, 429);
    EXPECT_EQ(world.reportAs(KeyedWorld::password(minerKey), "Miner01").status, 429);
    world.clock.advance(11s);
    // After 11 s of test clock the right key passes again.
    EXPECT_EQ(world.reportAs(KeyedWorld::password(minerKey), "Miner01").status, 200);
}

TEST(BotKeys, ABotSpeaksAndReadsOnlyInItsOwnName)
{
    KeyedWorld world;
    const std::string miner = KeyedWorld::password(minerKey);
    struct Case
    {
        std::string method;
        std::string uri;
        std::string body;
        std::string credential;
        int status;
    } cases[] = {
        {"POST", "/sendMessage", message("Miner01", "mine"), miner, 204},
        {"POST", "/sendMessage", message("Scout", "forged"), miner, 403},
        {"POST", "/sendMessage", message("Scout", "forged"), KeyedWorld::bearer(minerKey), 403},
        {"POST", "/sendMessage", "", miner, 204},
        {"GET", "/messages?for=Miner01", "", miner, 200},
        {"GET", "/messages?for=Miner01", "", basic("any:" + minerKey), 200},
        {"GET", "/messages?for=Scout", "", miner, 403},
        {"GET", "/messages", "", miner, 403},
        {"GET", "/players", "", miner, 200},
        {"GET", "/metrics", "", miner, 403},
        {"GET", "/map.json", "", miner, 403},
        {"GET", "/map", "", miner, 403},
        {"GET", "/nothing", "", miner, 404},
    };
    // A bot may post an empty body and read /players; a read of /messages without for, and
    // /metrics and the map, are refused to it.
    for (const Case& c : cases)
        EXPECT_EQ(world.send(c.method, c.uri, c.body, c.credential).status, c.status)
            << c.method << " " << c.uri << " " << c.body;
    // Only the bot's own message was stored.
    const Answer all = world.send("GET", "/messages", "", KeyedWorld::password(operatorPassword));
    EXPECT_NE(all.body.find("\"mine\""), std::string::npos) << all.body;
    EXPECT_EQ(all.body.find("forged"), std::string::npos) << all.body;
}

TEST(BotKeys, ABotListensOnlyInItsOwnName)
{
    KeyedWorld world;
    const std::string miner = KeyedWorld::password(minerKey);
    // The whole first line is compared, reason phrase included.
    const struct
    {
        std::string query;
        std::string credential;
        std::string statusLine;
    } cases[] = {
        {"?for=Miner01", miner, "HTTP/1.1 200 OK"},
        {"?for=Miner01&near=50", KeyedWorld::bearer(minerKey), "HTTP/1.1 200 OK"},
        {"?for=Miner01", basic("any:" + minerKey), "HTTP/1.1 200 OK"},
        {"?for=Scout", miner, "HTTP/1.1 403 Forbidden"},
        {"?for=Scout&near=50", miner, "HTTP/1.1 403 Forbidden"},
        {"", miner, "HTTP/1.1 403 Forbidden"},
        {"", KeyedWorld::password(operatorPassword), "HTTP/1.1 200 OK"},
        {"?for=Scout", KeyedWorld::password("not-a-key"), "HTTP/1.1 401 Unauthorized"},
    };
    for (const auto& c : cases)
    {
        // A stream does not end: only its header is read.
        StreamClient client(world.port(), request("GET", "/events" + c.query, "", c.credential));
        EXPECT_EQ(client.head().statusLine, c.statusLine) << c.query << " " << c.credential;
    }
}

TEST(BotKeys, TheOperatorsPasswordMayDoEverything)
{
    KeyedWorld world;
    const std::string op = KeyedWorld::password(operatorPassword);
    struct Case
    {
        std::string method;
        std::string uri;
        std::string body;
        std::string credential;
        int status;
    } cases[] = {
        {"POST", "/updatePosition", report("\"Miner01\"", "1", "2", "3"), op, 200},
        {"POST", "/updatePosition", report("\"Scout\"", "4", "5", "6"), KeyedWorld::bearer(operatorPassword),
         200},
        {"POST", "/updatePosition", report("\"Anyone\"", "7", "8", "9"), op, 200},
        {"POST", "/sendMessage", message("Scout", "from the operator"), op, 204},
        {"GET", "/messages", "", op, 200},
        {"GET", "/messages?for=Scout", "", op, 200},
        {"GET", "/players", "", basic("viewer:" + operatorPassword), 200},
        {"GET", "/map.json", "", op, 200},
        {"GET", "/map", "", basic("viewer:" + operatorPassword), 200},
        {"GET", "/metrics", "", op, 200},
    };
    // The operator password also works as Bearer and as Basic under any user name, and may report
    // for Anyone, a name absent from the keys file.
    for (const Case& c : cases)
        EXPECT_EQ(world.send(c.method, c.uri, c.body, c.credential).status, c.status)
            << c.method << " " << c.uri;
    const std::map<std::string, std::string> expected{
        {"Anyone", "7,8,9"}, {"Miner01", "1,2,3"}, {"Scout", "4,5,6"}};
    // The map compares equal only if exactly these three players are stored.
    EXPECT_EQ(world.players(), expected);
}

TEST(BotKeys, ReloadAddsAndRemovesBotsWithoutDroppingAKeptConnection)
{
    // The third argument keeps connections open, so kept can carry several requests in turn.
    KeyedWorld world(std::nullopt, true, true);
    Poco::Net::StreamSocket kept = connectTo(world.port());
    std::string pending;
    // pending is handed to readOneAnswer on every call, so whatever it keeps after one answer is
    // there for the next.
    const auto keptReport = [&](const std::string& key, const std::string& name)
    {
        const std::string text = request("POST", "/updatePosition", report("\"" + name + "\"", "1", "2", "3"),
                                         KeyedWorld::password(key));
        kept.sendBytes(text.data(), static_cast<int>(text.size()));
        return readOneAnswer(kept, pending);
    };
    ASSERT_EQ(keptReport(minerKey, "Miner01").status, 200);

    const std::string newKey = "newbie-key-0123456789abcdefghijklmnop";
    world.write(keysText({{"Miner01", minerKey}, {"Newbie", newKey}}));
    // The file is rewritten but not yet reloaded, so Newbie's key is still unknown.
    EXPECT_EQ(world.reportAs(KeyedWorld::password(newKey), "Newbie").status, 501);
    // reload gives no value on success and a reason text on failure.
    ASSERT_EQ(world.keys().reload(), std::nullopt);
    EXPECT_EQ(world.keys().size(), 2u);
    EXPECT_EQ(world.reportAs(KeyedWorld::password(newKey), "Newbie").status, 200);
    // Scout, left out of the new file, is refused once the file is reloaded.
    EXPECT_EQ(world.reportAs(KeyedWorld::password(scoutKey), "Scout").status, 501);
    // The kept connection went on through the reload.
    const Answer again = keptReport(minerKey, "Miner01");
    EXPECT_EQ(again.status, 200);
    // The answer on the kept connection still keeps it open.
    EXPECT_EQ(again.headers.at("connection"), "Keep-Alive");

    // A bad file keeps the keys in force, and says why.
    for (const std::string& bad :
         {std::string("{\"Miner01\": \"sha256:00\"}"), std::string("{"), std::string("[]"), std::string("")})
    {
        // A digest that is too short, a cut-off object, an array and an empty file each fail with
        // a reason, and Newbie's key stays in force.
        world.write(bad);
        const std::optional<std::string> why = world.keys().reload();
        EXPECT_TRUE(why.has_value()) << bad;
        EXPECT_EQ(world.reportAs(KeyedWorld::password(newKey), "Newbie").status, 200) << bad;
    }
    std::filesystem::remove(world.file());
    // A missing file fails the same way, keeping the keys.
    EXPECT_NE(world.keys().reload(), std::nullopt);
    EXPECT_EQ(world.reportAs(KeyedWorld::password(newKey), "Newbie").status, 200);

    // A removed bot's next request is refused, on its kept connection too.
    world.write(keysText({{"Newbie", newKey}}));
    ASSERT_EQ(world.keys().reload(), std::nullopt);
    // Miner01's kept connection was opened while its key was good; the removal is felt on its next
    // request.
    EXPECT_EQ(keptReport(minerKey, "Miner01").status, 501);
}

TEST(BotKeys, AReloadEndsTheStreamsAndWaitsOfKeysItTookAwayOrReplaced)
{
    KeyedWorld world;
    const std::string keeperKey = "keeper-key-0123456789abcdefghijklmnop";
    world.write(keysText({{"Miner01", minerKey}, {"Scout", scoutKey}, {"Keeper", keeperKey}}));
    ASSERT_EQ(world.keys().reload(), std::nullopt);

    // Scout's stream, Keeper's stream and Miner01's long wait each take one hold.
    StreamClient scout(world.port(), request("GET", "/events?for=Scout", "", KeyedWorld::password(scoutKey)));
    ASSERT_EQ(scout.head().status, 200);
    StreamClient keeper(world.port(),
                        request("GET", "/events?for=Keeper", "", KeyedWorld::password(keeperKey)));
    ASSERT_EQ(keeper.head().status, 200);
    auto minersWait =
        std::async(std::launch::async,
                   [&]
                   {
                       return httpExchange(world.port(), request("GET", "/messages?for=Miner01&wait=30", "",
                                                                 KeyedWorld::password(minerKey)));
                   });
    // The wait is parked once the two streams and it are held.
    for (int tries = 0; tries < 500 && world.keys().holds().size() < 3; ++tries)
        std::this_thread::sleep_for(10ms);
    // Polled up to 500 times 10 ms apart, about 5 s, as the wait is parked by a request made on
    // another thread.
    ASSERT_EQ(world.keys().holds().size(), 3u);

    // Scout's key is taken away, Miner01's replaced; Keeper's stays.
    world.write(keysText({{"Miner01", "miner-new-key-0123456789abcdefghijklm"}, {"Keeper", keeperKey}}));
    // Timed from just before the reload: the wait and Scout's stream must end within 5 s, far
    // short of the 30 s the wait asked for.
    const auto reloaded = std::chrono::steady_clock::now();
    ASSERT_EQ(world.keys().reload(), std::nullopt);
    ASSERT_EQ(minersWait.wait_for(5s), std::future_status::ready);
    const Answer wait = minersWait.get();
    EXPECT_EQ(wait.status, 200);
    // The ended wait answers an empty list, not an error.
    EXPECT_EQ(wait.body, "[]");
    // rfind at position 0 checks that the event starts with the reset line; then nothing more is
    // read from Scout's stream.
    EXPECT_EQ(scout.nextEvent().rfind("event: reset\n", 0), 0u);
    EXPECT_EQ(scout.next(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - reloaded, 5s);

    // A message to everyone reaches the bot whose key stayed.
    ASSERT_EQ(world
                  .send("POST", "/sendMessage", message("Op", "after the reload"),
                        KeyedWorld::password(operatorPassword))
                  .status,
              204);
    EXPECT_NE(keeper.nextEvent().find("after the reload"), std::string::npos);
    // Scout's and Miner01's holds are gone; only Keeper's remains.
    EXPECT_EQ(world.keys().holds().size(), 1u);
}

TEST(BotKeys, WhatABotOpensWithAKeyAReloadTookAwayMeanwhileIsEndedAtOnce)
{
    // Requests checked against the keys before a reload that replaced Scout's key and kept
    // Miner01's, whose holds come after the reload's sweep: Scout's is ended as it is taken.
    KeyedWorld world;
    BotKeys& keys = world.keys();
    world.write(keysText({{"Miner01", minerKey}, {"Scout", "scout-new-key-0123456789abcdefghijklm"}}));
    ASSERT_EQ(keys.reload(), std::nullopt);
    // keyed makes the check a hold is added with: whether the key still names the bot. Scout's old
    // key no longer does after the reload, so its hold is ended as it is added and ends reaches 1;
    // Miner01's key still does, so its hold stays and ends stays 1.
    const auto keyed = [&](const std::string& key, const std::string& bot)
    { return [&keys, key, bot] { return keys.nameFor(BotKeys::digestOf(key)) == bot; }; };
    int ends = 0;
    keys.holds().add("Scout", {[] { return true; }, [&] { ++ends; }}, keyed(scoutKey, "Scout"));
    EXPECT_EQ(ends, 1);
    keys.holds().add("Miner01", {[] { return true; }, [&] { ++ends; }}, keyed(minerKey, "Miner01"));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(keys.holds().size(), 1u);
}

TEST(BotKeys, TheRateLimitAnswers429WithRetryAfterThenLetsTheBotThrough)
{
    struct Case
    {
        bool keys;
        std::string credential;
    } cases[] = {
        {true, KeyedWorld::password(minerKey)},
        {false, KeyedWorld::password(operatorPassword)},
    };
    // The same rate rules hold for a bot key and, with no keys file, for the operator password.
    for (const Case& c : cases)
    {
        KeyedWorld world(1.0, c.keys);
        // A burst of 2 s worth at 1 a second: two reports at once, then one a second.
        EXPECT_EQ(world.reportAs(c.credential, "Miner01", "1").status, 200);
        EXPECT_EQ(world.reportAs(c.credential, "Miner01", "2").status, 200);
        const Answer refused = world.reportAs(c.credential, "Miner01", "3");
        EXPECT_EQ(refused.status, 429) << refused.raw;
        EXPECT_EQ(refused.headers.at("retry-after"), "1");
        // The refused third report stored nothing: the position stays 2,2,2.
        EXPECT_EQ(world.players().at("Miner01"), "2,2,2");
        // Another player is not held back by this one.
        EXPECT_EQ(world
                      .reportAs(c.credential == KeyedWorld::password(minerKey)
                                    ? KeyedWorld::password(scoutKey)
                                    : c.credential,
                                "Scout")
                      .status,
                  200);
        // One second refills one report: 4 passes and 5 is refused. Five seconds refill only up to
        // the burst of two, so 6 and 7 pass.
        world.clock.advance(1000ms);
        EXPECT_EQ(world.reportAs(c.credential, "Miner01", "4").status, 200);
        EXPECT_EQ(world.reportAs(c.credential, "Miner01", "5").status, 429);
        world.clock.advance(5000ms);
        EXPECT_EQ(world.reportAs(c.credential, "Miner01", "6").status, 200);
        EXPECT_EQ(world.reportAs(c.credential, "Miner01", "7").status, 200);
        EXPECT_EQ(world.players().at("Miner01"), "7,7,7");
        const std::string metrics =
            world.send("GET", "/metrics", "", KeyedWorld::password(operatorPassword)).body;
        // Reports 3 and 5 were refused for the rate, so the counter reads 2.
        EXPECT_NE(metrics.find("quorvane_refused_total{reason=\"rate\"} 2\n"), std::string::npos) << metrics;
    }
}

TEST(BotKeys, OnlyAStoredReportCountsInTheRate)
{
    // A table of one, held by Scout: Miner01's reports, past its burst of two, are all refused
    // for the table, none for the rate.
    KeyedWorld world(1.0, true, false, 1);
    // With a table of one, Scout takes the only place.
    ASSERT_EQ(world.reportAs(KeyedWorld::password(scoutKey), "Scout").status, 200);
    for (int report = 0; report < 4; ++report)
    {
        const Answer refused = world.reportAs(KeyedWorld::password(minerKey), "Miner01");
        // 503 each time, never 429, though four reports go past Miner01's burst of two: refused
        // reports use none of the rate.
        EXPECT_EQ(refused.status, 503) << "report " << report << ": " << refused.raw;
    }
    // Scout's own rate is counted as before.
    EXPECT_EQ(world.reportAs(KeyedWorld::password(scoutKey), "Scout").status, 200);
    // Scout's first report used one of its two; this second one uses the other, so the third is
    // refused.
    EXPECT_EQ(world.reportAs(KeyedWorld::password(scoutKey), "Scout").status, 429);
}

TEST(BotKeys, ARateTooSmallForAnyWaitSaysACentury)
{
    // At 1e-19 a second one report fits, and the wait for the next one is stated as a century, 100
    // × 365 × 86400 = 3153600000 s.
    KeyedWorld world(1e-19);
    EXPECT_EQ(world.reportAs(KeyedWorld::password(minerKey), "Miner01").status, 200);
    const Answer refused = world.reportAs(KeyedWorld::password(minerKey), "Miner01");
    EXPECT_EQ(refused.status, 429) << refused.raw;
    EXPECT_EQ(refused.headers.at("retry-after"), "3153600000");
}

TEST(BotKeys, TheFileIsReadStrictly)
{
    // A good digest text built from "k"; substr(7) drops the 7-character "sha256:" prefix, so the
    // uppercase case keeps the same digits.
    const std::string hash = BotKeys::digestText(BotKeys::digestOf("k"));
    struct Case
    {
        std::string text;
        std::string why; // empty: read
    } cases[] = {
        {"{}", ""},
        {"{\"A\": \"" + hash + "\", \"B\": \"" + BotKeys::digestText(BotKeys::digestOf("j")) + "\"}", ""},
        {"{\"A\": \"SHA256:" + hash.substr(7) + "\"}",
         "the key of \"A\" is not \"sha256:\" and 64 hex digits"},
        {"{\"A\": \"" + hash + "0\"}", "the key of \"A\" is not \"sha256:\" and 64 hex digits"},
        {"{\"A\": 1}", "the key of \"A\" is not \"sha256:\" and 64 hex digits"},
        {"{\"A\": null}", "the key of \"A\" is not \"sha256:\" and 64 hex digits"},
        {"{\"A\": \"" + hash + "\", \"A\": \"" + hash + "\"}", "\"A\" is given twice"},
        {"{\"A\": \"" + hash + "\", \"B\": \"" + hash + "\"}",
         "two names have the same key, the second is \"B\""},
        {"{\"A\": {}}", "is not one object of names and key hashes"},
        // The parser would read "Admin\u0000x" as "Admin": x's key would be Admin's.
        {"{\"Admin\\u0000x\": \"" + hash + "\"}", "a name holds a control character"},
        {"{\"A\\tB\": \"" + hash + "\"}", "a name holds a control character"},
        {"{\"A\\\\u0000B\": \"" + hash + "\"}", ""},
        {"[]", "is not one object of names and key hashes"},
        {"\"x\"", "is not one object of names and key hashes"},
    };
    // why stays empty when parse accepts the text, matching the cases whose reason is empty. The
    // escaped backslash case names a literal backslash and "u0000", not a NUL, so it is accepted.
    for (const Case& c : cases)
    {
        std::string why;
        try
        {
            BotKeys::parse(c.text);
        }
        catch (const BotKeys::BadFile& exc)
        {
            why = exc.what();
        }
        EXPECT_EQ(why, c.why) << c.text;
    }
    for (const std::string& broken : {std::string(""), std::string("{"), std::string("{} {}")})
        EXPECT_THROW(BotKeys::parse(broken), BotKeys::BadFile) << broken;
    // The hash is SHA-256 of the key's bytes, as sha256sum gives it.
    EXPECT_EQ(BotKeys::digestText(BotKeys::digestOf("abc")),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
