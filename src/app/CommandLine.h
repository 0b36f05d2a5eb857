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
};

// The options, or nothing after writing why and the usage to stderr.
std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv);

std::string usage();
