#pragma once

#include "CommandLine.h"

#include <filesystem>
#include <string>

// quorvane --add-bot NAME / --remove-bot NAME: changes the keys file and ends. The file is
// --keys FILE, or the BotKeys of the configuration found as the server finds it. Returns the
// exit status: 0 done, 1 when it could not be done (said on standard error).
int runBotKeyTool(const CommandLine& line, const char* argv0);

// A new key: 32 bytes from the system's random source in base64url, or empty after saying
// on standard error why there is none.
std::string randomKey();

// Writes the text as the file's new content all at once: a new file beside it, renamed over
// it. An existing file keeps its owner, group and mode (without rights for others); a new one
// is readable by its owner only. The reason when it could not be done.
std::optional<std::string> replaceFile(const std::filesystem::path& file, const std::string& text);
