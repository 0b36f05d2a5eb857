#pragma once

#include <optional>
#include <string>

// What the operator asked for on the command line.
struct CommandLine
{
    std::optional<std::string> configFile; // nothing: config.json found from argv[0]
    bool noPause = false;
    bool help = false;
    bool version = false;
    // The bots' keys, managed instead of serving: one name to add or remove, and the keys
    // file (nothing: the BotKeys of the configuration).
    std::optional<std::string> addBot;
    std::optional<std::string> removeBot;
    std::optional<std::string> keysFile;
};

// The options, or nothing after writing why and the usage to stderr.
std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv);

std::string usage();
