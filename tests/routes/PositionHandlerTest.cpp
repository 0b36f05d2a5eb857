#include "routes/PositionHandler.h"
#include "TestHttp.h"
#include "common/Text.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// Stored before the refusal cases run, so every refused report meets a table that already holds
// one player, and the final listing can show that nothing else was added.
const std::string knownReport = report("\"Known\"", "1", "2", "3");

} // namespace

TEST(PositionExchange, AnswerListsEveryPlayerAndClosesTheConnection)
{
    TestServer server;
    const Answer first = sendReport(server.port(), report("\"Miner01\"", "1520", "884", "7"));
    EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK");
    // The answer is framed by an exact Content-Length and never chunked.
    EXPECT_EQ(first.headers.at("content-length"), std::to_string(first.body.size()));
    EXPECT_EQ(first.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(first.headers.at("connection"), "Close");
    // Keys come in the order PlayerName, X, Y, Z, indented by four spaces per level, with the
    // numbers unquoted.
    EXPECT_EQ(first.body,
              "[\n    {\n        \"PlayerName\": \"Miner01\",\n        \"X\": 1520,\n        \"Y\": 884,\n"
              "        \"Z\": 7\n    }\n]");

    sendReport(server.port(), report("\"Scout\"", "300", "41", "0"));
    // 4294967295 is 2^32 - 1, the largest value kept. This second report for Miner01 replaces its
    // earlier position rather than adding an entry, so the list holds exactly two players.
    const Answer again = sendReport(server.port(), report("\"Miner01\"", "1", "2", "4294967295"));
    const std::map<std::string, std::string> expected{{"Miner01", "1,2,4294967295"}, {"Scout", "300,41,0"}};
    EXPECT_EQ(listedPlayers(again.body), expected);

    // Without a length the body runs to the end of the client's sending side.
    Poco::Net::StreamSocket socket = connectTo(server.port());
    // HTTP/1.0 with no Content-Length, so only the shutdown below ends the body. The status line
    // at the end shows the answer keeps the client's version.
    const std::string unframed =
        "POST /updatePosition HTTP/1.0\r\nPassword: secret\r\n\r\n" + report("\"Raw\"", "5", "6", "7");
    socket.sendBytes(unframed.data(), static_cast<int>(unframed.size()));
    // Closing the sending side is what ends the body here; without it the server would keep
    // waiting for more bytes.
    socket.shutdownSend();
    const Answer raw = readAnswer(socket);
    EXPECT_EQ(raw.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(listedPlayers(raw.body).at("Raw"), "5,6,7");
}

// Numbers are truncated toward zero (12.9 to 12, 4294967294.9 to 4294967294), quoted digits are
// parsed, true and false become 1 and 0, and 1e3 becomes 1000. A name that is not a string is
// stored as its text, and an empty name is accepted. Extra keys, keys in any order and the
// lowercase "x" are ignored, because key matching is case-sensitive.
TEST(PositionExchange, ValuesAreConvertedAsTheLibraryDoes)
{
    struct Case
    {
        std::string body;
        std::string name;
        std::string stored;
    } cases[] = {
        {report("\"Frac\"", "12.9", "0.5", "4294967294.9"), "Frac", "12,0,4294967294"},
        {report("\"Text\"", "\"12\"", "\"0\"", "\"4294967295\""), "Text", "12,0,4294967295"},
        {report("\"Bool\"", "true", "false", "1e3"), "Bool", "1,0,1000"},
        {report("42", "1", "2", "3"), "42", "1,2,3"},
        {report("true", "1", "2", "3"), "true", "1,2,3"},
        {report("\"\"", "4", "5", "6"), "", "4,5,6"},
        {R"({"Time": 99, "W": -1, "Z": 3, "Y": 2, "X": 1, "PlayerName": "Extra", "x": "bad"})", "Extra",
         "1,2,3"},
    };
    TestServer server;
    for (const Case& c : cases)
    {
        const Answer answer = sendReport(server.port(), c.body);
        // ASSERT rather than EXPECT, so a refused case stops here before the .at lookup below
        // would throw on a missing name.
        ASSERT_EQ(answer.status, 200) << c.body << "\n" << answer.body;
        EXPECT_EQ(listedPlayers(answer.body).at(c.name), c.stored) << c.body;
    }
}

TEST(PositionExchange, BadReportIsRefusedAndChangesNothing)
{
    // Among the cases, a complete object followed by more text is refused. A lowercase
    // "playername" counts as a missing name, so its message matches that of a null or absent name.
    struct Case
    {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "Report is not a JSON object: the body is empty\n"},
        {"{\"PlayerName\": ", "Report is not a JSON object: "},
        {knownReport + " {}", "Report is not a JSON object: "},
        {"[1, 2]", "Report is not a JSON object: it does not begin with '{'\n"},
        {"42", "Report is not a JSON object: it does not begin with '{'\n"},
        {" null", "Report is not a JSON object: it does not begin with '{'\n"},
        {"\"Known\"", "Report is not a JSON object: it does not begin with '{'\n"},
        // Bytes that are no text (a compressed body, a name that is not UTF-8) are not said back.
        {"\x1f\x8b\x08", "Report is not a JSON object: it does not begin with '{'\n"},
        {"{\"PlayerName\": \"bad\xff\xfe\", \"X\": 1, \"Y\": 2, \"Z\": 3}", "Report is not a JSON object: "},
        {"{\x1f}", "Report is not a JSON object: "},
        {R"({"X": 1, "Y": 2, "Z": 3})", "Invalid \"PlayerName\": Can not convert empty value.\n"},
        {R"({"playername": "Known", "X": 1, "Y": 2, "Z": 3})",
         "Invalid \"PlayerName\": Can not convert empty value.\n"},
        {report("null", "1", "2", "3"), "Invalid \"PlayerName\": Can not convert empty value.\n"},
        {report("\"New\"", "-1", "2", "3"), "Invalid \"X\": Value too small.\n"},
        {report("\"New\"", "-0.5", "2", "3"), "Invalid \"X\": Value too small.\n"},
        {report("\"Known\"", "9", "4294967296", "3"), "Invalid \"Y\": Value too large.\n"},
        {report("\"Known\"", "9", "1e10", "3"), "Invalid \"Y\": Value too large.\n"},
        // Past 2^64 - 1 the library would read 2^64 as 0 and 2^64 + 1 as 1.
        {report("\"Known\"", "9", "18446744073709551616", "3"),
         "Report holds a whole number past 2^64 - 1\n"},
        {report("\"Known\"", "9", "8", "18446744073709551617"),
         "Report holds a whole number past 2^64 - 1\n"},
        {report("\"Known\"", "-18446744073709551617", "8", "3"),
         "Report holds a whole number past 2^64 - 1\n"},
        // 2^64 - 1 itself the library reads right, and a number with a fraction or an
        // exponent as a floating one.
        {report("\"Known\"", "9", "18446744073709551615", "3"), "Invalid \"Y\": "},
        {report("\"Known\"", "9", "18446744073709551616.5", "3"), "Invalid \"Y\": "},
        {report("\"Known\"", "9", "1844674407370955161600e-2", "3"), "Invalid \"Y\": "},
        {report("\"Known\"", "9", "8", "\"abc\""), "Invalid \"Z\": "},
        // The library's message quotes the value, line ends and all: the refusal keeps to one line.
        {report("\"Known\"", "9", "8", R"("1\r\n2")"), "Invalid \"Z\": Not a valid unsigned integer: 1  2"},
        {report("\"Known\"", "9", "8", "null"), "Invalid \"Z\": Can not convert empty value.\n"},
        {report("\"Known\"", "9", "8", "{}"), "Invalid \"Z\": an object or an array, not a number\n"},
        {report("\"Known\"", "9", "8", "[]"), "Invalid \"Z\": an object or an array, not a number\n"},
        {R"({"PlayerName": "Known", "X": 9, "Y": 8})", "Invalid \"Z\": Can not convert empty value.\n"},
    };
    TestServer server;
    // Stores Known first; the check after the loop uses it to show that no refused report altered
    // or added an entry.
    ASSERT_EQ(sendReport(server.port(), knownReport).status, 200);
    for (const Case& c : cases)
    {
        const Answer answer = sendReport(server.port(), c.body);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 400 Bad Request") << c.body;
        EXPECT_EQ(answer.headers.at("connection"), "Close");
        // rfind with position 0 is a prefix test. Cases whose expected message ends in ": " leave
        // the library's detail text unchecked.
        EXPECT_EQ(answer.body.rfind(c.message, 0), 0u) << c.body << " gave " << answer.body;
        // Exactly one newline: every refusal is a single line, even when the library's message
        // quoted a value containing line ends.
        EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << answer.body;
        EXPECT_TRUE(isUtf8(answer.body)) << answer.body;
        // Neither the 0x1f byte nor a tab from the report may be echoed back.
        EXPECT_EQ(answer.body.find_first_of(std::string("\x1f\t", 2)), std::string::npos) << answer.body;
    }
    // Long runs of digits in a string are no numbers (an escaped quote does not end it).
    const std::map<std::string, std::string> expected{{"Known", "1,2,3"},
                                                      {"Probe\"12345678901234567890123", "0,0,0"}};
    // The name holds an escaped quote followed by 23 digits. Because that run is inside a string
    // it must not trip the past-2^64 check, and the expected map shows it is the only entry added
    // besides Known.
    EXPECT_EQ(
        listedPlayers(
            sendReport(server.port(), report(R"("Probe\"12345678901234567890123")", "0", "0", "0")).body),
        expected);
}

TEST(PositionExchange, OversizedBodyIsRefusedUnread)
{
    TestServer server;
    // Spaces pad the body to exactly Limits().bodyBytes. Whitespace after the object is allowed,
    // and a body of exactly the limit is accepted even though, being chunked, it declares no
    // length in advance.
    const std::string atLimit = knownReport + std::string(Limits().bodyBytes - knownReport.size(), ' ');
    EXPECT_EQ(httpExchange(server.port(), chunkedRequest("/updatePosition", atLimit)).status, 200);

    // A declared length over the limit is refused with 413 on the header alone, whatever body
    // follows.
    const Answer declared =
        httpExchange(server.port(), "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\n"
                                    "Content-Length: 1048577\r\n\r\n" +
                                        report("\"Big\"", "1", "1", "1"));
    EXPECT_EQ(declared.statusLine, "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(declared.headers.at("connection"), "Close");

    // The limit plus the report's own size: a chunked body is refused once its bytes pass the
    // limit.
    const std::string overLimit = report("\"Big\"", "1", "1", "1") + std::string(Limits().bodyBytes, ' ');
    EXPECT_EQ(httpExchange(server.port(), chunkedRequest("/updatePosition", overLimit)).status, 413);

    // Neither Big request was stored.
    EXPECT_EQ(listedPlayers(sendReport(server.port(), knownReport).body).count("Big"), 0u);
}

TEST(PositionExchange, ReportCutShortIsNotStored)
{
    // Two ways a body can stop short of its declared length, ten bytes here: the client stalls,
    // giving 408 once requestTime passes, or it shuts down its side, giving 400.
    const std::string whole = report("\"Cut\"", "1", "2", "3");
    // The JSON is complete, but the declared body is longer: the client stalls mid-body.
    const std::string head = "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: " +
                             std::to_string(whole.size() + 10) + "\r\n\r\n";
    Limits limits;
    // A short request time keeps the stalled case quick.
    limits.requestTime = 300ms;
    TestServer quick("secret", limits);
    const Answer answer = httpExchange(quick.port(), head + whole);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 408 Request Timeout");

    // The same body ended by the client's shutdown before its declared length.
    Poco::Net::StreamSocket socket = connectTo(quick.port());
    const std::string text = head + whole;
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
    socket.shutdownSend();
    EXPECT_EQ(readAnswer(socket).statusLine, "HTTP/1.1 400 Bad Request");
    // Neither cut-short report was stored, even though its JSON was complete.
    EXPECT_EQ(listedPlayers(sendReport(quick.port(), knownReport).body).count("Cut"), 0u);
}

// 16 threads send 25 reports each. Every answer must list the sender's latest position, which
// shows a report is stored before the listing in its answer is built.
TEST(PositionExchange, ConcurrentReportersEachSeeThemselves)
{
    TestServer server;
    const int threads = 16;
    const int reports = 25;
    std::vector<std::thread> reporters;
    // Each thread writes only its own slot, so the failures need no lock and are checked after the
    // joins.
    std::vector<int> missing(threads, 0);
    for (int t = 0; t < threads; ++t)
    {
        reporters.emplace_back(
            [&, t]
            {
                for (int i = 0; i < reports; ++i)
                {
                    const std::string name = "Bot" + std::to_string(t);
                    const Answer answer =
                        sendReport(server.port(), report("\"" + name + "\"", std::to_string(i), "0", "0"));
                    const std::map<std::string, std::string> players = listedPlayers(answer.body);
                    const auto own = players.find(name);
                    if (own == players.end() || own->second != std::to_string(i) + ",0,0")
                        ++missing[t];
                }
            });
    }
    for (std::thread& reporter : reporters)
        reporter.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(missing[t], 0) << "Bot" << t;
    // 16 bots plus Known make 17 players.
    EXPECT_EQ(listedPlayers(sendReport(server.port(), knownReport).body).size(), threads + 1u);
}

TEST(PositionExchange, ClientThatDoesNotReadStallsNobody)
{
    TestServer server("secret", Limits(), true);
    // 300 players with names of more than 250 characters make each answer large; the comment below
    // puts it at about 80 KB.
    for (int i = 0; i < 300; ++i)
        sendReport(server.port(),
                   report("\"" + std::to_string(i) + std::string(250, 'n') + "\"", "1", "1", "1"));

    // A bot that reports again and again on one connection and never reads: its answers
    // of about 80 KB fill every buffer on the way and wait in the server.
    Poco::Net::StreamSocket sleeper(Poco::Net::SocketAddress::IPv4);
    // A small receive buffer makes the unread answers back up into the server sooner.
    sleeper.setReceiveBufferSize(4096);
    sleeper.connect(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    std::string reports;
    // 100 requests pipelined on one connection, none of whose answers is ever read.
    for (int i = 0; i < 100; ++i)
        reports += request("POST", "/updatePosition", report("\"Sleeper\"", std::to_string(i), "1", "1"));
    sleeper.sendBytes(reports.data(), static_cast<int>(reports.size()));
    bool held = false;
    // Polls every 5 ms for up to 3000 rounds, about 15 s, until the server front reports bytes it
    // holds and cannot send.
    for (int i = 0; i < 3000 && !held; ++i)
    {
        held = server.front().waiting().heldBytes > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(held);

    // While the sleeper's answers wait, other clients are still served and see their own newest
    // position.
    for (int i = 0; i < 3; ++i)
    {
        const Answer answer = sendReport(server.port(), report("\"Awake\"", std::to_string(i), "0", "0"));
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(listedPlayers(answer.body).at("Awake"), std::to_string(i) + ",0,0");
    }
    sleeper.close();
}
