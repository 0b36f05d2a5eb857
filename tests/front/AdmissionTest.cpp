#include "TestHttp.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace
{

void sendText(Poco::Net::StreamSocket& socket, const std::string& text)
{
    for (std::size_t at = 0; at < text.size();)
        at +=
            static_cast<std::size_t>(socket.sendBytes(text.data() + at, static_cast<int>(text.size() - at)));
}

// Whether bytes wait on the socket within a short while.
bool readable(Poco::Net::StreamSocket& socket, Poco::Timespan within = Poco::Timespan(3, 0))
{
    return socket.poll(within, Poco::Net::Socket::SELECT_READ);
}

// Reads whatever the server had sent until it closes; false when it has not closed.
bool readToClose(Poco::Net::StreamSocket& socket)
{
    char buffer[65536];
    try
    {
        while (socket.receiveBytes(buffer, sizeof(buffer)) > 0)
        {
        }
        return true;
    }
    catch (const Poco::TimeoutException&)
    {
        return false;
    }
    catch (const Poco::Net::NetException&)
    {
        return true; // reset
    }
}

} // namespace

TEST(Admission, ARefusedRequestIsAnsweredOnItsHeaderAndItsBodyNeverStored)
{
    TestServer server("secret", Limits(), true);
    struct Case
    {
        std::string head;
        int status;
    } cases[] = {
        // A body announced, a little of it sent, the rest never: the refusal does not wait for it.
        {"POST /updatePosition HTTP/1.1\r\nPassword: wrong\r\nContent-Length: 1048576\r\n\r\n", 501},
        {"POST /updatePosition HTTP/1.1\r\nPassword: wrong\r\nExpect: 100-continue\r\nContent-Length: "
         "1048576\r\n\r\n",
         501},
        // A POST without a length would run to the close; refused, it is answered at once.
        {"POST /updatePosition HTTP/1.1\r\nPassword: wrong\r\n\r\n", 501},
        {"POST /updatePosition HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n", 501},
        {"GET /players HTTP/1.1\r\nPassword: wrong\r\nContent-Length: 1048576\r\n\r\n", 401},
        // Past the body limit, the password speaks first.
        {"POST /updatePosition HTTP/1.1\r\nPassword: wrong\r\nContent-Length: 99999999\r\n\r\n", 501},
    };
    for (const Case& c : cases)
    {
        Poco::Net::StreamSocket socket = connectTo(server.port());
        sendText(socket, c.head + std::string(200 * 1024, 'x'));
        ASSERT_TRUE(readable(socket)) << c.head;
        std::string pending;
        const Answer answer = readOneAnswer(socket, pending);
        EXPECT_EQ(answer.status, c.status) << c.head;
        // No invitation came before it, and the connection ends after it, kept or not.
        EXPECT_EQ(answer.raw.find("100 Continue"), std::string::npos);
        EXPECT_EQ(answer.headers.at("connection"), "Close") << c.head;
        EXPECT_LT(server.front().waiting().heldBytes, std::size_t(64 * 1024)) << c.head;
        // What the client still sends is drained, never kept, until the close.
        try
        {
            sendText(socket, std::string(300 * 1024, 'y'));
        }
        catch (const Poco::Exception&)
        {
            // The drain may have ended already.
        }
        EXPECT_LT(server.front().waiting().heldBytes, std::size_t(64 * 1024)) << c.head;
        EXPECT_TRUE(closedByServer(socket)) << c.head;
    }
}

TEST(Admission, AWaitingRequestCountsItsParsedHeader)
{
    TestServer server("secret", Limits(), true);
    // 90 fields of 300 bytes, parsed and admitted; the body never comes, so the request
    // waits with its fields held by the parser's collection.
    std::string head = "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: 10\r\n";
    for (int i = 0; i < 90; ++i)
        head += "X-Field-" + std::to_string(i) + ": " + std::string(300, 'v') + "\r\n";
    Poco::Net::StreamSocket socket = connectTo(server.port());
    sendText(socket, head + "\r\n");
    std::size_t held = 0;
    for (int i = 0; i < 200 && held < 27000; ++i)
    {
        std::this_thread::sleep_for(10ms);
        held = server.front().waiting().heldBytes;
    }
    EXPECT_GE(held, std::size_t(27000));
}

TEST(Admission, AnswersToHeadCarryNoBodyTheFrontsOwnIncluded)
{
    TestServer server("secret", Limits(), true);
    const std::string asks[] = {
        "HEAD /players HTTP/1.1\r\nPassword: secret\r\nContent-Length: 2000000\r\n\r\n",                // 413
        "HEAD /players HTTP/1.1\r\nPassword: secret\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", // 400
        "HEAD /players HTTP/1.1\r\nPassword: secret\r\n\r\n",                                           // 200
    };
    for (const std::string& ask : asks)
    {
        Poco::Net::StreamSocket socket = connectTo(server.port());
        sendText(socket, ask + "GET /players HTTP/1.1\r\nPassword: secret\r\nConnection: close\r\n\r\n");
        const Answer answer = readAnswer(socket); // everything until the close
        ASSERT_NE(answer.status, 0) << ask;
        const std::size_t headEnd = answer.raw.find("\r\n\r\n") + 4;
        const std::string after = answer.raw.substr(headEnd);
        // Nothing follows the header but, on a kept connection, the next answer's status line.
        EXPECT_TRUE(after.empty() || after.rfind("HTTP/1.1 ", 0) == 0) << ask << "\n" << answer.raw;
    }
}

TEST(Admission, APipelinedRequestHasItsTimeFromItsFirstByte)
{
    Limits limits;
    limits.requestTime = 3s;
    TestServer server("secret", limits, true);
    Poco::Net::StreamSocket socket = connectTo(server.port());
    const std::string body = report("\"Early\"", "1", "2", "3");
    sendText(socket, "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n");
    std::this_thread::sleep_for(2s);
    // The first request's body, and the next request begun in the same piece.
    sendText(socket, body + "GET /players HTTP/1.1\r\n");
    std::string pending;
    EXPECT_EQ(readOneAnswer(socket, pending).status, 200);
    // Past the first request's time, within the second's.
    std::this_thread::sleep_for(1800ms);
    sendText(socket, "Password: secret\r\n\r\n");
    EXPECT_EQ(readOneAnswer(socket, pending).status, 200);
}

TEST(Admission, TheStopAnswersEveryPipelinedRequestThatReachedTheServer)
{
    TestServer server("secret", Limits(), true);
    Poco::Net::StreamSocket socket = connectTo(server.port());
    std::string all;
    const int count = 900; // within one kept connection's requests
    for (int i = 0; i < count; ++i)
    {
        const std::string body = report("\"P" + std::to_string(i % 50) + "\"", "1", "2", "3");
        all += "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    sendText(socket, all);
    std::thread stopper([&server] { server.front().stop(); });
    std::string pending;
    int answered = 0;
    try
    {
        for (; answered < count; ++answered)
        {
            if (readOneAnswer(socket, pending).status != 200)
                break;
        }
    }
    catch (const Poco::Exception& exc)
    {
        ADD_FAILURE() << exc.displayText();
    }
    stopper.join();
    EXPECT_EQ(answered, count);
    EXPECT_TRUE(closedByServer(socket));
}

TEST(Admission, WaitingConnectionsOfBothThreadsMakeRoomOldestFirst)
{
    Limits limits;
    limits.threads = 2;
    limits.waitingConnections = 8; // 4 for one address
    TestServer server("secret", limits);
    std::vector<Poco::Net::StreamSocket> waiting;
    const std::string sources[] = {"127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 8; ++i)
    {
        waiting.push_back(connectAs(sources[i % 2], server.port()));
        waiting.back().sendBytes("GET /pla", 8);
        for (int tries = 0; tries < 500 && server.front().waiting().waiting != waiting.size(); ++tries)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server.front().waiting().waiting, waiting.size());
    }
    // Each newcomer, whichever thread takes it, closes the oldest place of the address
    // holding the most (the older one on a tie), whichever thread holds it.
    for (int i = 0; i < 6; ++i)
    {
        // From addresses of their own, each well within its share.
        Poco::Net::StreamSocket newcomer = connectAs("127.0.0." + std::to_string(4 + i % 3), server.port());
        newcomer.sendBytes("GET /pla", 8);
        EXPECT_TRUE(closedByServer(waiting[static_cast<std::size_t>(i)])) << i;
        waiting.push_back(newcomer);
    }
    EXPECT_EQ(server.front().waiting().closedForPlace, 6u);
    EXPECT_EQ(sendReport(server.port(), report("\"Bot\"", "1", "2", "3")).status, 200);
}

TEST(Admission, TheBudgetClosesTheSlowestReadersAndKeepsTheBots)
{
    Limits limits;
    limits.memoryBytes = 600 * 1024;
    TestServer server("secret", limits, true);
    // Answers of about 80 KB.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(sendReport(server.port(),
                             report("\"" + std::to_string(i) + std::string(250, 'n') + "\"", "1", "1", "1"))
                      .status,
                  200);
    std::string asks;
    for (int i = 0; i < 100; ++i)
        asks += request("GET", "/players", "");
    // Readers that ask and ask and never read, each one holding an answer the socket cannot take.
    std::vector<Poco::Net::StreamSocket> sleepers;
    for (int i = 0; i < 30; ++i)
    {
        Poco::Net::StreamSocket sleeper(Poco::Net::SocketAddress::IPv4);
        sleeper.setReceiveBufferSize(4096);
        sleeper.connect(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        sleeper.setReceiveTimeout(Poco::Timespan(10, 0));
        sendText(sleeper, asks);
        sleepers.push_back(sleeper);
        if (i == 0)
        {
            // The first holds an answer before anyone else asks: on a busy machine the
            // server's other thread could otherwise fill the budget with later readers
            // while this one's asks still wait to be read.
            for (int tries = 0; tries < 500 && server.front().waiting().heldBytes < 64 * 1024; ++tries)
                std::this_thread::sleep_for(10ms);
            ASSERT_GE(server.front().waiting().heldBytes, 64u * 1024);
        }
        // Bots come and go meanwhile, never refused.
        ASSERT_EQ(sendReport(server.port(), report("\"Bot\"", std::to_string(i), "2", "3")).status, 200) << i;
    }
    // The server works through the asks on its own time.
    WaitingRoom::Snapshot after = server.front().waiting();
    for (int i = 0; i < 1000 && after.closedForMemory == 0; ++i)
    {
        std::this_thread::sleep_for(10ms);
        after = server.front().waiting();
    }
    EXPECT_GT(after.closedForMemory, 0u);
    EXPECT_LE(after.heldBytes, limits.memoryBytes);
    // The first to hold is the first to go.
    if (!readToClose(sleepers.front()))
    {
        // Which of the others went instead (C) and which stayed (o), to tell why.
        std::string others;
        for (std::size_t i = 1; i < sleepers.size(); ++i)
        {
            sleepers[i].setReceiveTimeout(Poco::Timespan(0, 300000));
            others += readToClose(sleepers[i]) ? 'C' : 'o';
        }
        ADD_FAILURE() << "the first reader is still open; closed for memory " << after.closedForMemory
                      << ", the others in order: " << others;
    }
}
