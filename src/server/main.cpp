#include "../dispatch/Factory.h"
#include "Config.h"
#include "HttpServer.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <iostream>
#include <thread>

namespace
{

// Gives an operator watching a console that closes on exit time to read the message.
int failStartup()
{
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 1;
}

std::string maskedPassword(const std::string& password)
{
    return password.empty() ? "(empty)" : "********";
}

} // namespace

int main(int, char** argv)
{
    std::cout << "Starting navigation..." << std::endl;

    std::optional<Settings> settings;
    {
        const std::optional<Poco::JSON::Object> config = readConfig(configPath(argv[0]));
        if (config)
            settings = readSettings(*config);
    }
    if (!settings)
        return failStartup();

    std::unique_ptr<HttpServer> pServer;
    try
    {
        // Address reuse, as the library's default, but not port sharing: a second
        // server on the same port would split the bots between two tables.
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), settings->port), true, false);
        socket.listen(64);
        Factory* pFactory = new Factory(settings->password);
        pServer = std::make_unique<HttpServer>(pFactory, socket);
        pFactory->setThreadGauge(
            [pHttp = pServer.get()] {
                return ThreadCounts{pHttp->busyThreads(), pHttp->pooledThreads()};
            });
    }
    catch (const Poco::Exception& exc)
    {
        std::cout << shuttingDown("Cannot listen on port " + std::to_string(settings->port),
                                  exc.code() ? Poco::Error::getMessage(exc.code()) : exc.displayText())
                  << std::endl;
        return failStartup();
    }
    pServer->start();

    std::cout << "Navigation running on port: " << std::to_string(pServer->port()) << std::endl;
    std::cout << "Password: " << maskedPassword(settings->password) << std::endl;

    for (;;)
    {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        pServer->collectIdleThreads();
    }
}
