#include "TestBinary.h"
#include "TestHttp.h"
#include "app/Config.h"
#include "app/Limits.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace
{

// Once the server has taken the signal it turns new connections away; waits for that, for a while.
bool refusedSoon(Poco::UInt16 port)
{
    for (int i = 0; i < 100; ++i)
    {
        try
        {
            Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", port));
        }
        catch (const Poco::Net::ConnectionRefusedException&)
        {
            return true;
        }
        catch (const Poco::Net::ConnectionResetException&)
        {
            return true; // caught by the close of the listening socket
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST(CleanStop, ARequestInFlightIsAnsweredThenTheServerEndsWithStatusZero)
{
    for (const int number : {SIGTERM, SIGINT})
    {
        Binary binary;
        binary.configure(R"({"Port": 0, "Password": "secret"})");
        binary.start();
        const Poco::UInt16 port = binary.servingPort();
        ASSERT_NE(port, 0) << binary.output();

        // Header and half the body before the signal, the rest after it.
        const std::string text = request("POST", "/updatePosition", report("\"Slow\"", "4", "5", "6"));
        const std::size_t half = text.size() - 10;
        Poco::Net::StreamSocket socket = connectTo(port);
        socket.sendBytes(text.data(), static_cast<int>(half));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        binary.signal(number);
        ASSERT_TRUE(refusedSoon(port)) << number;
        socket.sendBytes(text.data() + half, static_cast<int>(text.size() - half));
        const Answer answer = readAnswer(socket);
        const int status = binary.wait().first;

        ASSERT_EQ(answer.status, 200) << answer.raw << "\nserver printed:\n" << binary.output();
        EXPECT_EQ(listedPlayers(answer.body).count("Slow"), 1u) << answer.body;
        EXPECT_EQ(binary.output(),
                  "Starting navigation...\n" + weakPasswordWarning("secret").value() +
                      "\nNavigation running on port: " + std::to_string(port) +
                      "\nListening on address: 0.0.0.0\nPassword: ********\nNavigation stopped\n");
        EXPECT_EQ(status, 0) << number;
    }
}

namespace
{

// Connections the server holds open waiting on their clients, as its metrics say; -1 without them.
int waitingConnections(Poco::UInt16 port)
{
    const std::string body =
        httpExchange(port, request("GET", "/metrics", "", "Password: secret\r\nConnection: close\r\n")).body;
    const std::string series = "\nquorvane_connections{state=\"waiting\"} ";
    const std::size_t at = body.find(series);
    return at == std::string::npos ? -1 : std::stoi(body.substr(at + series.size()));
}

// Asks until the metrics show that many, for a while (a new connection is taken a moment after
// its connect returns); returns the last figure.
int waitForWaiting(Poco::UInt16 port, int count)
{
    int seen = -1;
    for (int i = 0; i < 200 && seen != count; ++i)
    {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = waitingConnections(port);
    }
    return seen;
}

} // namespace

// A stop waits for requests, never for a client that owes none: it closes those at once, well
// before the grace that a request in flight may have.
TEST(CleanStop, AConnectionThatSendsNothingDoesNotHoldTheStop)
{
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "secret", "KeepAlive": true})");
    binary.start();
    const Poco::UInt16 port = binary.servingPort();
    ASSERT_NE(port, 0) << binary.output();

    // A kept connection idle after its answer: the server holds it, waiting for a request.
    Poco::Net::StreamSocket kept = connectTo(port);
    const std::string first = request("POST", "/updatePosition", report("\"Kept\"", "1", "2", "3"));
    kept.sendBytes(first.data(), static_cast<int>(first.size()));
    std::string pending;
    ASSERT_EQ(readOneAnswer(kept, pending).status, 200);
    // And a new connection that has sent nothing. On Linux the kernel does not hand it over
    // until it sends (deferred accept), so it never reaches the server; elsewhere the server
    // takes it and it waits like the kept one.
    Poco::Net::StreamSocket silent = connectTo(port);
#ifdef __linux__
    const int held = 1;
#else
    const int held = 2;
#endif
    ASSERT_EQ(waitForWaiting(port, held), held);

    const auto signalled = std::chrono::steady_clock::now();
    binary.signal(SIGTERM);
    const int status = binary.wait().first;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);

    // Held to the end of the grace, the stop would have taken at least the grace.
    EXPECT_LT(took.count(), Limits().stopGrace.count()) << "ms\n" << binary.output();
    EXPECT_TRUE(closedByServer(kept));
    EXPECT_NE(binary.output().find("\nNavigation stopped\n"), std::string::npos) << binary.output();
    EXPECT_EQ(status, 0);
}

TEST(CleanStop, MoreStopsDuringTheStopChangeNothing)
{
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "secret"})");
    binary.start();
    const Poco::UInt16 port = binary.servingPort();
    ASSERT_NE(port, 0) << binary.output();

    // A request in flight keeps the stop going while the operator presses Ctrl-C again.
    const std::string text = request("POST", "/updatePosition", report("\"Late\"", "4", "5", "6"));
    const std::size_t half = text.size() - 10;
    Poco::Net::StreamSocket socket = connectTo(port);
    socket.sendBytes(text.data(), static_cast<int>(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    binary.signal(SIGTERM);
    ASSERT_TRUE(refusedSoon(port));
    binary.signal(SIGINT);
    binary.signal(SIGTERM);
    socket.sendBytes(text.data() + half, static_cast<int>(text.size() - half));
    const Answer answer = readAnswer(socket);
    const int status = binary.wait().first;

    EXPECT_EQ(answer.status, 200) << answer.raw << "\nserver printed:\n" << binary.output();
    EXPECT_NE(binary.output().find("\nNavigation stopped\n"), std::string::npos) << binary.output();
    EXPECT_EQ(status, 0);
}

// The pause after a failed start gives an operator time to read; a stop ends it.
TEST(CleanStop, AStopEndsThePauseAfterAFailedStart)
{
    for (const int number : {SIGTERM, SIGINT})
    {
        Binary binary; // no configuration file
        binary.start();
        ASSERT_NE(binary.waitFor("Cannot open config.json").find("Cannot open"), std::string::npos)
            << binary.output();
        binary.signal(number);
        const auto [status, seconds] = binary.wait();
        EXPECT_EQ(status, 1) << number;
        // The pause is 20 s.
        EXPECT_LT(seconds, 15) << number;
    }
}
