/*
 * Turns the program's arguments into a CommandLine, or prints the reason and the usage to standard
 * error and returns nothing. Options that carry a value go through valueOption, which takes both
 * "--name VALUE" and "--name=VALUE" and reports a missing, empty or repeated value through a
 * problem string. The plain flags may be repeated without complaint. The rules that join options,
 * add and remove excluding each other and --keys needing one of them, are checked only after every
 * argument has been read.
 */
#include "CommandLine.h"

#include <iostream>
#include <string_view>

std::string usage()
{
    return "Usage: quorvane [--config FILE] [--no-pause]\n"
           "       quorvane --add-bot NAME | --remove-bot NAME [--keys FILE] [--config FILE]\n"
           "       quorvane --help | --version\n"
           "\n"
           "  --config FILE      read the settings from FILE instead of config.json beside the program\n"
           "  --no-pause         after a start-up failure exit at once instead of waiting 20 seconds\n"
           "  --add-bot NAME     give the bot NAME a new random key: print it once, keep its hash\n"
           "  --remove-bot NAME  take the bot NAME's key away\n"
           "  --keys FILE        the keys file to change instead of the configuration's BotKeys\n"
           "  --help             print this help and exit\n"
           "  --version          print the version and exit\n";
}

namespace
{

// Returns nullopt_t so that a caller returning any optional can write return refuse(...).
std::nullopt_t refuse(const std::string& why)
{
    std::cerr << "quorvane: " << why << "\n" << usage();
    return std::nullopt;
}

// "--name VALUE" or "--name=VALUE"; false when arg is not that option at all.
bool valueOption(std::string_view arg, std::string_view name, int argc, const char* const* argv, int& i,
                 std::optional<std::string>& value, std::string& problem)
{
    const std::string option(name);
    // The prefix check includes '=', so "--configx" is not taken for "--config".
    if (arg != name && arg.substr(0, name.size() + 1) != option + "=")
        return false;
    std::string given;
    if (arg == name)
    {
        // The option was the last argument, so there is nothing left to use as its value.
        if (i + 1 == argc)
        {
            problem = option + " needs a value";
            return true;
        }
        // ++i consumes the next argument so the loop skips it; that argument is taken even when it
        // starts with "--", so "--add-bot --help" names a bot "--help".
        given = argv[++i];
    }
    else
        given = arg.substr(name.size() + 1);
    if (given.empty())
        problem = option + " needs a value";
    else if (value)
        problem = option + " given twice";
    else
        value = given;
    return true;
}

} // namespace

std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        std::string problem;
        if (arg == "--help")
            line.help = true;
        else if (arg == "--version")
            line.version = true;
        else if (arg == "--no-pause")
            line.noPause = true;
        else if (valueOption(arg, "--config", argc, argv, i, line.configFile, problem) ||
                 valueOption(arg, "--add-bot", argc, argv, i, line.addBot, problem) ||
                 valueOption(arg, "--remove-bot", argc, argv, i, line.removeBot, problem) ||
                 valueOption(arg, "--keys", argc, argv, i, line.keysFile, problem))
        {
            if (!problem.empty())
                return refuse(problem == "--config needs a value" ? "--config needs a file" : problem);
        }
        else
            return refuse("unknown option " + std::string(arg));
    }
    if (line.addBot && line.removeBot)
        return refuse("--add-bot and --remove-bot cannot be given together");
    // Without --add-bot or --remove-bot no keys file is changed, so a lone --keys is refused
    // rather than ignored.
    if (line.keysFile && !line.addBot && !line.removeBot)
        return refuse("--keys goes with --add-bot or --remove-bot");
    return line;
}
