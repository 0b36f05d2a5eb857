// The server with kept connections on, for bench/run's kept-connection part while
// config.json's "KeepAlive" is not read by the server itself: the same Program that
// main builds, from config.json beside this executable, with keepAlive taken from its
// "KeepAlive" member. Stops on SIGINT or SIGTERM.
#include "app/Config.h"
#include "app/Program.h"
#include "app/StopSignals.h"

#include <Poco/Net/Net.h>
#include <iostream>
#include <system_error>

int main(int, char** argv)
{
    StopSignals signals;
    const std::optional<Poco::JSON::Object> config = readConfig(configPath(argv[0]));
    if (!config)
        return 1;
    std::optional<Settings> settings = readSettings(*config);
    if (!settings)
        return 1;
    settings->keepAlive = config->optValue<bool>("KeepAlive", false);
    Poco::Net::initializeNetwork();
    std::unique_ptr<Program> pProgram;
    try
    {
        pProgram = buildProgram(*settings, Limits());
    }
    catch (const std::system_error& exc)
    {
        std::cout << "Cannot listen: " << exc.code().message() << std::endl;
        return 1;
    }
    pProgram->pFront->start();
    std::cout << "Navigation running on port: " << pProgram->pFront->port() << std::endl;
    std::cout << "Kept connections: " << (settings->keepAlive ? "on" : "off") << std::endl;
    while (!signals.wait(std::chrono::seconds(1)))
    {
    }
    pProgram->pFront->stop();
    return 0;
}
