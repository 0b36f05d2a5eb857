#include "routes/Factory.h"
#include "CommandLine.h"
#include "Config.h"
#include "front/HttpServer.h"
#include "ServiceNotify.h"
#include "StopSignals.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <iostream>

namespace
{

// Requests in flight when a stop signal comes get this long to finish.
constexpr std::chrono::seconds STOP_GRACE(5);

// Gives an operator watching a console that closes on exit time to read the message; a
// service manager has the message in its journal already and wants the failure at once.
// A stop signal ends the pause early.
int failStartup(StopSignals& signals, bool pause)
{
    if (pause)
        signals.wait(std::chrono::seconds(20));
    return 1;
}

std::string maskedPassword(const std::string& password)
{
    return password.empty() ? "(empty)" : "********";
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<CommandLine> options = parseCommandLine(argc, argv);
    if (!options)
        return 2;
    if (options->help || options->version)
    {
        std::cout << (options->help ? usage() : "quorvane " QUORVANE_VERSION "\n");
        return 0;
    }
    // Before the server starts any thread, so that all of them inherit the blocked signals.
    StopSignals signals;

    std::cout << "Starting navigation..." << std::endl;

    std::optional<Settings> settings;
    {
        const std::optional<Poco::JSON::Object> config =
            options->configFile ? readConfig(*options->configFile, true) : readConfig(configPath(argv[0]));
        if (config)
            settings = readSettings(*config, options->configFile.value_or("config.json"));
    }
    if (!settings)
        return failStartup(signals, !options->noPause);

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
        return failStartup(signals, !options->noPause);
    }
    pServer->start();

    std::cout << "Navigation running on port: " << std::to_string(pServer->port()) << std::endl;
    std::cout << "Password: " << maskedPassword(settings->password) << std::endl;
    notifyServiceManager("READY=1");

    while (!signals.wait(std::chrono::seconds(1)))
    {
    }
    notifyServiceManager("STOPPING=1");
    pServer->stop(STOP_GRACE);
    pServer.reset();
    std::cout << "Navigation stopped" << std::endl;
    return 0;
}
