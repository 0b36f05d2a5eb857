#pragma once

#include "app/Program.h"
#include "routes/GuessLimiter.h"

#include <Poco/Net/StreamSocket.h>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A clock for the wrong-password limit that moves only when a test moves it.
class TestClock
{
public:
    GuessLimiter::Clock::time_point now() const
    {
        return _start + std::chrono::milliseconds(_elapsed.load());
    }
    void advance(std::chrono::milliseconds by) { _elapsed += by.count(); }

private:
    const GuessLimiter::Clock::time_point _start = GuessLimiter::Clock::now();
    std::atomic<long long> _elapsed{0};
};

// A real server on 127.0.0.1 with a port the system chose.
class TestServer
{
public:
    explicit TestServer(const std::string& password = "secret", const Limits& limits = Limits(),
                        bool keepAlive = false);
    ~TestServer();
    // With trusted proxies, and the clock of the wrong-password limit and of the shared
    // answers' age in the test's hands.
    TestServer(const std::string& password, const std::vector<std::string>& trustedProxies,
               const TestClock& clock, const Limits& limits = Limits());
    // From whole settings (their address aside: 127.0.0.1), with the limits' clocks in the test's hands.
    TestServer(Settings settings, const Limits& limits, const TestClock& clock);
    Poco::UInt16 port() const { return _port; }
    Program& program() { return *_pProgram; }
    HttpFront& front() { return *_pProgram->pFront; }

private:
    Poco::UInt16 _port = 0;
    std::unique_ptr<Program> _pProgram;
};

struct Answer
{
    int status = 0; // 0: the connection closed without a status line
    std::string statusLine;
    std::map<std::string, std::string> headers; // names in small letters
    std::string body;
    std::string raw;
};

Poco::Net::StreamSocket connectTo(Poco::UInt16 port);
// From a chosen loopback address, 127.0.0.2 for example, as a client elsewhere would come.
Poco::Net::StreamSocket connectAs(const std::string& source, Poco::UInt16 port);

// Sends the bytes as they are and reads until the server closes the connection.
Answer httpExchange(Poco::UInt16 port, const std::string& request);
Answer httpExchangeAs(const std::string& source, Poco::UInt16 port, const std::string& request);
Answer readAnswer(Poco::Net::StreamSocket& socket);
// Reads one answer by its Content-Length, leaving the connection open; bytes past it stay in pending.
Answer readOneAnswer(Poco::Net::StreamSocket& socket, std::string& pending);
// Whether the server has closed the connection (waits up to the socket's receive time-out).
bool closedByServer(Poco::Net::StreamSocket& socket);
Answer parseAnswer(const std::string& raw);

std::string request(const std::string& method, const std::string& uri, const std::string& body,
                    const std::string& extraHeaders = "Password: secret\r\n");
// A POST with the test password whose body comes in chunks of 64 KiB.
std::string chunkedRequest(const std::string& uri, const std::string& body);
// An Authorization header of HTTP Basic for "user:password".
std::string basicAuthorization(const std::string& userAndPassword);
std::string report(const std::string& name, const std::string& x, const std::string& y, const std::string& z);
// Reports through the route and password the tests use.
Answer sendReport(Poco::UInt16 port, const std::string& body);

// Names listed in an answer, as the JSON library reads them back.
std::map<std::string, std::string> listedPlayers(const std::string& body); // name -> "x,y,z"
