#include "CommandLine.h"

#include <iostream>
#include <string_view>

std::string usage()
{
    return "Usage: quorvane [--config FILE] [--no-pause]\n"
           "       quorvane --help | --version\n"
           "\n"
           "  --config FILE  read the settings from FILE instead of config.json beside the program\n"
           "  --no-pause     after a start-up failure exit at once instead of waiting 20 seconds\n"
           "  --help         print this help and exit\n"
           "  --version      print the version and exit\n";
}

namespace
{

std::nullopt_t refuse(const std::string& why)
{
    std::cerr << "quorvane: " << why << "\n" << usage();
    return std::nullopt;
}

} // namespace

std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "--help")
            line.help = true;
        else if (arg == "--version")
            line.version = true;
        else if (arg == "--no-pause")
            line.noPause = true;
        else if (arg == "--config" || arg.substr(0, 9) == "--config=")
        {
            std::string file;
            if (arg == "--config")
            {
                if (i + 1 == argc)
                    return refuse("--config needs a file");
                file = argv[++i];
            }
            else
                file = arg.substr(9);
            if (file.empty())
                return refuse("--config needs a file");
            if (line.configFile)
                return refuse("--config given twice");
            line.configFile = file;
        }
        else
            return refuse("unknown option " + std::string(arg));
    }
    return line;
}
