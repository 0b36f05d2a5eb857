// What the HTTP library allows at most: a server with the library's default
// parameters that reads each request and answers fixed bytes, the size and shape
// of the real answer at N players, doing nothing else.
//
//   quorvane_ceiling --players N   (prints the port it listens on)
#include "world/PlayerTable.h"
#include "world/Report.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <cstdio>
#include <iostream>
#include <thread>

namespace
{

class FixedAnswerHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit FixedAnswerHandler(const std::string& answer) : _answer(answer) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        Poco::NullOutputStream sink;
        Poco::StreamCopier::copyStream(request.stream(), sink);
        response.setKeepAlive(false);
        response.send().write(_answer.data(), static_cast<std::streamsize>(_answer.size()));
    }

private:
    const std::string& _answer;
};

class FixedAnswerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit FixedAnswerFactory(std::string answer) : _answer(std::move(answer)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new FixedAnswerHandler(_answer);
    }

private:
    std::string _answer;
};

// The answer the real server gives when the load tool's N bots are all listed.
std::string answerFor(int count)
{
    PlayerTable players;
    for (int i = 0; i < count; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "bot%05d", i);
        players.store(makeReport(name, 12345, static_cast<Poco::UInt32>(i), 7), PlayerClock::now());
    }
    std::string answer;
    players.render(answer);
    return answer;
}

} // namespace

int main(int argc, char** argv)
{
    int players = argc == 3 && std::string(argv[1]) == "--players" ? std::atoi(argv[2]) : -1;
    if (players < 0)
    {
        std::cerr << "usage: " << argv[0] << " --players N\n";
        return 2;
    }
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServer server(new FixedAnswerFactory(answerFor(players)), socket,
                                 new Poco::Net::HTTPServerParams);
    server.start();
    std::cout << "Ceiling listening on port: " << server.port() << std::endl;
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
