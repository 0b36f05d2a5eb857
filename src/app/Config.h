#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Types.h>
#include <filesystem>
#include <optional>
#include <string>

struct Settings
{
    Poco::UInt16 port = 0;
    std::string password;
    std::string address = "0.0.0.0";
    bool keepAlive = false;
};

// config.json in the directory that argv[0] names; a bare name means the working directory.
std::filesystem::path configPath(const char* argv0);

// The file's top-level object, or nothing after printing why. Messages about a file given
// on the command line name it by its path.
std::optional<Poco::JSON::Object> readConfig(std::filesystem::path path, bool given = false);

// The two settings, or nothing after printing why; name is what the messages call the file.
std::optional<Settings> readSettings(const Poco::JSON::Object& config,
                                     const std::string& name = "config.json");

// Ends a start-up message taken from a library exception: one line, full stop, then the verdict.
std::string shuttingDown(const std::string& what, const std::string& reason);
