#pragma once

#include "CommandLine.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// quorvane --add-bot NAME / --remove-bot NAME: changes the keys file and ends. The file is
// --keys FILE, or the BotKeys of the configuration found as the server finds it. Returns the
// exit status: 0 done, 1 when it could not be done (said on standard error).
int runBotKeyTool(const CommandLine& line, const char* argv0);

// A new key: 32 bytes from the system's random source in base64url, or empty after saying
// on standard error why there is none.
std::string randomKey();

// The keys file's next content, written beside it (FILE.new) and renamed over it, so that
// the server never reads half a file. Claimed, made empty and only where none is, before the
// file is read, so that two changes at once never cross (the second waits for the first, a
// moment at most). An existing file keeps its owner, group and mode (without rights for
// others); a new one is readable by its owner only. A claim not committed is removed.
class NextKeysFile
{
public:
    explicit NextKeysFile(std::filesystem::path file);
    ~NextKeysFile();
    NextKeysFile(const NextKeysFile&) = delete;
    NextKeysFile& operator=(const NextKeysFile&) = delete;

    // The reason when it could not be claimed.
    std::optional<std::string> claim();
    // Writes the text and puts it in the file's place; the reason when it could not.
    std::optional<std::string> commit(const std::string& text);

private:
    static constexpr int CLAIM_TRIES = 200;
    static constexpr std::chrono::milliseconds CLAIM_PAUSE{10};

    std::filesystem::path _file;
    std::filesystem::path _fresh;
    bool _claimed = false;
#ifdef _WIN32
    void* _handle = reinterpret_cast<void*>(-1); // INVALID_HANDLE_VALUE
#else
    int _fd = -1;
#endif
};
