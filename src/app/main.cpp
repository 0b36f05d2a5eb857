#include "BotKeyTool.h"
#include "CommandLine.h"
#include "Config.h"
#include "FreeMemory.h"
#include "KeysReload.h"
#include "Program.h"
#include "ServiceNotify.h"
#include "StopSignals.h"
#include "TrimRule.h"
#include "routes/Factory.h"

#include <Poco/Net/Net.h>
#include <iostream>
#include <system_error>

namespace
{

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
    if (options->addBot || options->removeBot)
        return runBotKeyTool(*options, argv[0]);
    // Before the server starts any thread, so that all of them inherit the blocked signals.
    StopSignals signals;

    std::cout << "Starting navigation..." << std::endl;

    std::optional<Settings> settings;
    {
        const std::filesystem::path configFile =
            options->configFile ? std::filesystem::path(*options->configFile) : configPath(argv[0]);
        const std::optional<Poco::JSON::Object> config =
            readConfig(configFile, options->configFile.has_value());
        if (config)
            settings = readSettings(*config, options->configFile.value_or("config.json"));
        if (settings && settings->botKeys)
            settings->botKeys = besideConfig(configFile, *settings->botKeys).string();
    }
    if (!settings)
        return failStartup(signals, !options->noPause);
    const Limits limits;
    warnIfWeakPassword(settings->password, limits);

    Poco::Net::initializeNetwork();
    std::unique_ptr<Program> pProgram;
    try
    {
        pProgram = buildProgram(*settings, limits);
    }
    catch (const std::system_error& exc)
    {
        std::cout << shuttingDown("Cannot listen on port " + std::to_string(settings->port),
                                  exc.code().message())
                  << std::endl;
        return failStartup(signals, !options->noPause);
    }
    catch (const BotKeys::BadFile& exc)
    {
        std::cout << shuttingDown("Cannot read the bot keys from " + *settings->botKeys, exc.what())
                  << std::endl;
        return failStartup(signals, !options->noPause);
    }
    catch (const std::runtime_error& exc)
    {
        // The cluster link's settings, refused by the NATS client.
        std::cout << shuttingDown("Cannot join the world's other nodes", exc.what()) << std::endl;
        return failStartup(signals, !options->noPause);
    }
    pProgram->pFront->start();

    std::cout << "Navigation running on port: " << std::to_string(pProgram->pFront->port()) << std::endl;
    std::cout << "Listening on address: " << settings->address << std::endl;
    std::cout << "Password: " << maskedPassword(settings->password) << std::endl;
    if (pProgram->pBotKeys)
        std::cout << "Bot keys: " << pProgram->pBotKeys->size() << " bots, from " << *settings->botKeys
                  << std::endl;
    notifyServiceManager("READY=1");

    // Once clients that made the server hold much have gone, the freed memory goes back to
    // the system; otherwise now and then, for what requests read and answered at once left.
    KeysReload keysReload(pProgram->pBotKeys.get());
    TrimRule trimRule({limits.trimAfterPeak, static_cast<int>(limits.trimQuiet.count()),
                       static_cast<int>(limits.trimEvery.count())});
    while (!signals.wait(std::chrono::seconds(1)))
    {
        if (signals.takeReload())
            keysReload.asked();
        keysReload.everySecond();
        pProgram->pFactory->world().forgetForWatchers();
        if (trimRule.second(pProgram->pFront->waiting(true).peakBytes))
            returnFreeMemory();
    }
    notifyServiceManager("STOPPING=1");
    pProgram->pFront->stop();
    pProgram.reset();
    std::cout << "Navigation stopped" << std::endl;
    signals.stopped();
    return 0;
}
