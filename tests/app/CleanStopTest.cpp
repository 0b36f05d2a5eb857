#include "TestBinary.h"
#include "TestHttp.h"
#include "app/Config.h"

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

TEST(CleanStop, AConnectionThatSendsNothingDoesNotHoldTheStop)
{
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "secret"})");
    binary.start();
    const Poco::UInt16 port = binary.servingPort();
    ASSERT_NE(port, 0) << binary.output();
    Poco::Net::StreamSocket idle = connectTo(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    binary.signal(SIGTERM);
    const int status = binary.wait().first;
    EXPECT_NE(binary.output().find("\nNavigation stopped\n"), std::string::npos) << binary.output();
    EXPECT_EQ(status, 0);
}
