#pragma once

#include "Limits.h"
#include "Settings.h"

#include <Poco/JSON/Object.h>
#include <filesystem>
#include <optional>
#include <string>

// A file named in the configuration: a relative path is taken beside the configuration file.
std::filesystem::path besideConfig(const std::filesystem::path& configFile, const std::string& file);

// Whether this build carries the cluster link (Linux only).
bool clusterBuilt();

// config.json in the directory that argv[0] names; a bare name means the working directory.
std::filesystem::path configPath(const char* argv0);

// The file's top-level object, or nothing after printing why. Messages about a file given
// on the command line name it by its path.
std::optional<Poco::JSON::Object> readConfig(std::filesystem::path path, bool given = false);

// The settings, or nothing after printing why; name is what the messages call the file.
std::optional<Settings> readSettings(const Poco::JSON::Object& config,
                                     const std::string& name = "config.json");

// True for an IPv4 address in dotted decimal or an IPv6 address, nothing around it.
bool isAddressLiteral(const std::string& text);

// One line for standard error when the password can be guessed in reach of the
// wrong-password limit; nothing for a long one. Never contains the password.
std::optional<std::string> weakPasswordWarning(const std::string& password, const Limits& limits = Limits());
// Prints that line, if any, on standard error.
void warnIfWeakPassword(const std::string& password, const Limits& limits);

// Ends a start-up message taken from a library exception: one line, full stop, then the verdict.
std::string shuttingDown(const std::string& what, const std::string& reason);
