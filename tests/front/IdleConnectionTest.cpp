#include "TestHttp.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

// Holds connections open: some send nothing, some send a request header one byte at a time.
class Loiterers
{
public:
    Loiterers(Poco::UInt16 port, int idle, int trickling)
    {
        for (int i = 0; i < idle + trickling; ++i)
            _sockets.push_back(connectTo(port));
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

} // namespace

TEST(IdleConnections, BotsAreServedWhileHundredsOfConnectionsLoiter)
{
    TestServer server;
    // The second wave only finds threads if the first one's came back.
    for (int wave = 0; wave < 2; ++wave)
    {
        Loiterers loiterers(server.port(), 200, 20);
        for (int i = 0; i < 5; ++i)
        {
            const Answer answer =
                sendReport(server.port(), report("\"Bot\"", std::to_string(wave), std::to_string(i), "0"));
            ASSERT_EQ(answer.status, 200) << "wave " << wave << " report " << i;
            EXPECT_EQ(listedPlayers(answer.body).at("Bot"),
                      std::to_string(wave) + "," + std::to_string(i) + ",0");
        }
    }
}
