#include "TestHttp.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// Sends the whole request before reading a byte, as many HTTP clients do.
Answer sendAllThenRead(Poco::UInt16 port, const std::string& text)
{
    Poco::Net::StreamSocket socket = connectTo(port);
    try
    {
        for (std::size_t at = 0; at < text.size();)
            at += static_cast<std::size_t>(socket.sendBytes(
                text.data() + at, static_cast<int>(std::min<std::size_t>(text.size() - at, 65536))));
    }
    catch (const Poco::Exception&)
    {
        // A server that stops reading may refuse the rest; what it answered is still to be read.
    }
    return readAnswer(socket);
}

// Waits, for a while, until the server counts that many connections as waiting on their clients.
bool waitForWaiting(TestServer& server, std::size_t count)
{
    for (int i = 0; i < 500; ++i)
    {
        if (server.front().waiting().waiting == count)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

} // namespace

TEST(ServerFront, RefusalReachesAClientThatSendsItsWholeBodyFirst)
{
    const std::string big(2 * 1024 * 1024, 'a');
    const std::string large(900 * 1024, 'a');
    struct Case
    {
        std::string request;
        int status;
    } cases[] = {
        {request("POST", "/updatePosition", big), 413},
        {chunkedRequest("/updatePosition", big), 413},
        {request("POST", "/sendMessage", large), 400},
        {request("POST", "/nowhere", large), 404},
        {request("POST", "/updatePosition", large, "Password: wrong\r\n"), 501},
        {request("POST", "/updatePosition", "{\"PlayerName\": 1}" + std::string(500 * 1024, ' ')), 400},
    };
    TestServer server;
    for (const Case& c : cases)
    {
        for (int attempt = 0; attempt < 5; ++attempt)
            EXPECT_EQ(sendAllThenRead(server.port(), c.request).status, c.status) << c.request.substr(0, 60);
    }
}

TEST(ServerFront, BodyPastTheLimitIsNotInvitedByContinue)
{
    TestServer server;
    Poco::Net::StreamSocket socket = connectTo(server.port());
    const std::string head = "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nExpect: 100-continue\r\n"
                             "Content-Length: 2000000\r\n\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    EXPECT_EQ(readAnswer(socket).statusLine, "HTTP/1.1 413 Request Entity Too Large");

    // A welcome body is invited, then answered.
    Poco::Net::StreamSocket welcome = connectTo(server.port());
    const std::string body = report("\"Polite\"", "1", "2", "3");
    const std::string polite = "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nExpect: 100-continue\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
    welcome.sendBytes(polite.data(), static_cast<int>(polite.size()));
    char buffer[64] = {};
    const int n = welcome.receiveBytes(buffer, sizeof(buffer) - 1);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
    welcome.sendBytes(body.data(), static_cast<int>(body.size()));
    EXPECT_EQ(listedPlayers(readAnswer(welcome).body).count("Polite"), 1u);
}

namespace
{

std::string tinyFields(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "a:b\r\n";
    return text;
}

} // namespace

TEST(ServerFront, MalformedHeadersGetAReadableRefusal)
{
    struct Case
    {
        std::string request;
        std::string statusLine;
        std::string reason; // a part of the body
    } cases[] = {
        {"POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: -5\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "Content-Length"},
        {"POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: abc\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "abc"},
        {"POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nX-Big: " + std::string(40 * 1024, 'a') +
             "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "larger than 32768 bytes"},
        // Lines without a colon count toward the size like any other.
        {"POST /updatePosition HTTP/1.1\r\nPassword: secret\r\n" + std::string(40 * 1024, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "larger than 32768 bytes"},
        // Within the header's size, but longer than the parser reads.
        {"GET /players?" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414",
         "Request target longer than 16384 bytes"},
        {"POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nX-Big: " + std::string(9 * 1024, 'a') +
             "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "field longer than 8192 bytes"},
        // Thousands of tiny fields, without a password: refused on the scan, before the
        // library's parser would spend the square of their count.
        {"GET /players HTTP/1.1\r\n" + tinyFields(6000) + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "more than 100 fields"},
    };
    TestServer server;
    for (const Case& c : cases)
    {
        const Answer answer = sendAllThenRead(server.port(), c.request);
        EXPECT_EQ(answer.statusLine.substr(0, c.statusLine.size()), c.statusLine) << c.request.substr(0, 80);
        EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.raw.substr(0, 200);
    }
}

TEST(ServerFront, WhatTheHeaderParserReadsAtItsEdgeIsServedAndOneByteMoreIsRefused)
{
    const std::string password = "Password: secret\r\n";
    const auto target = [](std::size_t bytes) { return "/players?" + std::string(bytes - 9, 'a'); };
    const struct
    {
        std::string request;
        int status;
    } cases[] = {
        {"GET " + target(16384) + " HTTP/1.1\r\n" + password + "\r\n", 200},
        {"GET " + target(16385) + " HTTP/1.1\r\n" + password + "\r\n", 414},
        {"GET /players HTTP/1.1\r\n" + password + "X-A: " + std::string(8192, 'v') + "\r\n\r\n", 200},
        {"GET /players HTTP/1.1\r\n" + password + "X-A: " + std::string(8193, 'v') + "\r\n\r\n", 431},
        {"GET /players HTTP/1.1\r\n" + password + std::string(256, 'N') + ": 1\r\n\r\n", 200},
        {"GET /players HTTP/1.1\r\n" + password + std::string(257, 'N') + ": 1\r\n\r\n", 431},
    };
    TestServer server;
    for (const auto& c : cases)
        EXPECT_EQ(sendAllThenRead(server.port(), c.request).status, c.status) << c.request.substr(0, 60);
}

TEST(ServerFront, HeaderSentAByteAtATimeRunsOutAfterTheRequestTimeOut)
{
    Limits limits;
    limits.requestTime = 1500ms;
    TestServer server("secret", limits);
    Poco::Net::StreamSocket socket = connectTo(server.port());
    const std::string header =
        "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nX-Slow: aaaaaaaaaaaaaaaa";
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    // Each byte comes well within the time-out; the header as a whole does not.
    for (std::size_t at = 0; at < header.size() && answer.empty(); ++at)
    {
        socket.sendBytes(&header[at], 1);
        if (socket.poll(Poco::Timespan(0, 700000), Poco::Net::Socket::SELECT_READ))
            answer = readAnswer(socket).statusLine;
    }
    EXPECT_EQ(answer, "HTTP/1.1 408 Request Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ServerFront, BotsAreAnsweredWhileThousandsOfConnectionsWaitWithoutAHeader)
{
    // Each costs the test a descriptor and the server another: as many as the limit allows, to 2000.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t wanted = 2 * 2000 + 100;
    if (files.rlim_cur < wanted)
    {
        files.rlim_cur = std::min(files.rlim_max, wanted);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    const std::size_t count = std::min<std::size_t>(2000, (files.rlim_cur - 100) / 2);
    // Places for all of them from the one address they come from.
    Limits limits;
    limits.waitingConnections = 2 * count;
    TestServer server("secret", limits);

    // A first byte alone, half a request line, and a header that never ends. (One that sends
    // nothing never reaches the server on Linux, where the kernel hands a connection over only
    // once it has sent data.)
    std::vector<Poco::Net::StreamSocket> loiterers;
    for (std::size_t i = 0; i < count; ++i)
    {
        loiterers.push_back(connectTo(server.port()));
        if (i % 3 == 0)
            loiterers.back().sendBytes("P", 1);
        if (i % 3 == 1)
            loiterers.back().sendBytes("POST /upda", 10);
        if (i % 3 == 2)
            loiterers.back().sendBytes("POST /updatePosition HTTP/1.1\r\nX: ", 34);
    }
    // They wait on their sockets; the serving threads, one per core, are free for the bots.
    ASSERT_TRUE(waitForWaiting(server, count)) << server.front().waiting().waiting << " of " << count;
    for (int i = 0; i < 20; ++i)
    {
        const Answer answer = sendReport(server.port(), report("\"Bot\"", std::to_string(i), "2", "3"));
        ASSERT_EQ(answer.status, 200) << i;
        EXPECT_EQ(listedPlayers(answer.body).at("Bot"), std::to_string(i) + ",2,3");
    }
    EXPECT_EQ(server.front().waiting().waiting, count);
}

TEST(ServerFront, BodiesThatNeverFinishDoNotStopOtherReports)
{
    TestServer server;
    // Each waits on its socket for the rest of its body and holds no serving thread.
    std::vector<Poco::Net::StreamSocket> stalled;
    const std::string head =
        "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: 100\r\n\r\n{\"Pla";
    for (int i = 0; i < 40; ++i)
    {
        stalled.push_back(connectTo(server.port()));
        stalled.back().sendBytes(head.data(), static_cast<int>(head.size()));
    }
    ASSERT_TRUE(waitForWaiting(server, stalled.size())) << server.front().waiting().waiting;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(sendReport(server.port(), report("\"Bot\"", std::to_string(i), "2", "3")).status, 200) << i;
    EXPECT_EQ(server.front().waiting().waiting, stalled.size());
}

namespace
{

Poco::Net::StreamSocket connectFrom(const std::string& host, Poco::UInt16 port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    socket.impl()->bind(Poco::Net::SocketAddress(host, 0), true);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    return socket;
}

} // namespace

TEST(ServerFront, WhenWaitingPlacesRunOutTheOldestWaiterGoes)
{
    Limits limits;
    limits.waitingConnections = 6; // 3 from one address
    limits.threads = 1;            // one worker, so "oldest" is one list
    TestServer server("secret", limits);

    // Half a header each; the first from 127.0.0.2 is the oldest.
    std::vector<Poco::Net::StreamSocket> first;
    for (int i = 0; i < 3; ++i)
    {
        first.push_back(connectFrom("127.0.0.2", server.port()));
        first.back().sendBytes("GET /pla", 8);
        ASSERT_TRUE(waitForWaiting(server, first.size()));
    }
    // One more from the same address takes the place of that address's oldest.
    Poco::Net::StreamSocket fourth = connectFrom("127.0.0.2", server.port());
    fourth.sendBytes("GET /pla", 8);
    EXPECT_TRUE(closedByServer(first[0]));
    ASSERT_TRUE(waitForWaiting(server, 3));

    // Another address fills the rest; past that, the address holding the most (the older on
    // a tie) gives its oldest.
    std::vector<Poco::Net::StreamSocket> second;
    for (int i = 0; i < 3; ++i)
    {
        second.push_back(connectFrom("127.0.0.3", server.port()));
        second.back().sendBytes(
            "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: 10\r\n\r\n{", 71);
    }
    ASSERT_TRUE(waitForWaiting(server, 6));
    Poco::Net::StreamSocket third = connectFrom("127.0.0.4", server.port());
    third.sendBytes("GET /pla", 8);
    EXPECT_TRUE(closedByServer(first[1]));
    EXPECT_TRUE(waitForWaiting(server, 6));

    // Waiting clients still get their answers, and bots never wait at all.
    fourth.sendBytes("yers HTTP/1.1\r\nPassword: secret\r\n\r\n", 35);
    EXPECT_EQ(readAnswer(fourth).status, 200);
    EXPECT_EQ(sendReport(server.port(), report("\"Bot\"", "1", "2", "3")).status, 200);
}

TEST(ServerFront, AnAnswerNotTakenInTimeIsDroppedAndItsBytesReturn)
{
    Limits limits;
    limits.answerTime = 2s;
    TestServer server("secret", limits, true);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(sendReport(server.port(),
                             report("\"" + std::to_string(i) + std::string(250, 'n') + "\"", "1", "1", "1"))
                      .status,
                  200);
    // Answers of about 80 KB, asked for again and again on one connection and never read:
    // more than the socket buffers hold.
    Poco::Net::StreamSocket sleeper(Poco::Net::SocketAddress::IPv4);
    sleeper.setReceiveBufferSize(4096);
    sleeper.connect(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    std::string asks;
    for (int i = 0; i < 100; ++i)
        asks += request("GET", "/players", "");
    sleeper.sendBytes(asks.data(), static_cast<int>(asks.size()));

    bool held = false;
    for (int i = 0; i < 3000 && !held; ++i)
    {
        held = server.front().waiting().heldBytes > 0;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(sendReport(server.port(), report("\"Awake\"", "1", "0", "0")).status, 200);

    bool returned = false;
    for (int i = 0; i < 3000 && !returned; ++i)
    {
        returned = server.front().waiting().heldBytes == 0 && server.front().openConnections() == 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(returned);
}
