#include "TestHttp.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

// Holds connections open: some stop after the first byte of a request, some send a header one
// byte at a time. (A connection that sends nothing at all never reaches the server on Linux,
// where the kernel hands a connection over only once it has sent data.)
class Loiterers
{
public:
    Loiterers(Poco::UInt16 port, int idle, int trickling)
    {
        for (int i = 0; i < idle + trickling; ++i)
        {
            _sockets.push_back(connectTo(port));
            if (i < idle)
                _sockets.back().sendBytes("P", 1);
        }
        _trickler = std::thread(
            [this, idle]
            {
                const std::string header =
                    "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\nX-Slow: " + std::string(4000, 'a');
                for (std::size_t at = 0; !_stop && at < header.size(); ++at)
                {
                    for (std::size_t i = static_cast<std::size_t>(idle); i < _sockets.size(); ++i)
                        _sockets[i].sendBytes(&header[at], 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
    }
    ~Loiterers()
    {
        _stop = true;
        _trickler.join();
        for (Poco::Net::StreamSocket& socket : _sockets)
            socket.close();
    }

private:
    std::vector<Poco::Net::StreamSocket> _sockets;
    std::atomic<bool> _stop{false};
    std::thread _trickler;
};

// Waits, for a while, until the server counts that many connections as waiting on their clients.
bool waitForWaiting(TestServer& server, std::size_t count)
{
    for (int i = 0; i < 500; ++i)
    {
        if (server.front().waiting().waiting == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// The serving threads, a fixed pool of one per core, never wait on a client: loiterers wait on
// their sockets, each holding a waiting place until it goes.
TEST(IdleConnections, BotsAreServedWhileHundredsOfConnectionsLoiter)
{
    TestServer server;
    // The second wave only finds places if the first one's came back.
    for (int wave = 0; wave < 2; ++wave)
    {
        {
            Loiterers loiterers(server.port(), 200, 20);
            ASSERT_TRUE(waitForWaiting(server, 220))
                << "wave " << wave << ": " << server.front().waiting().waiting << " waiting";
            for (int i = 0; i < 5; ++i)
            {
                const Answer answer = sendReport(
                    server.port(), report("\"Bot\"", std::to_string(wave), std::to_string(i), "0"));
                ASSERT_EQ(answer.status, 200) << "wave " << wave << " report " << i;
                EXPECT_EQ(listedPlayers(answer.body).at("Bot"),
                          std::to_string(wave) + "," + std::to_string(i) + ",0");
            }
            // The bots took no loiterer's place.
            EXPECT_EQ(server.front().waiting().waiting, 220u) << "wave " << wave;
        }
        EXPECT_TRUE(waitForWaiting(server, 0))
            << "wave " << wave << ": " << server.front().waiting().waiting << " still waiting";
    }
}
