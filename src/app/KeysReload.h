#pragma once

#include "routes/BotKeys.h"

#include <filesystem>
#include <optional>

// Reads the bots' keys file again when the operator asks: on SIGHUP (systemd's reload), and on
// Windows, which has no such signal, when the file's modification time changes (looked at by
// main once a second). A file that cannot be used leaves the keys in force and says why on
// standard error; a good one says how many bots it holds on standard output.
class KeysReload
{
public:
    explicit KeysReload(BotKeys* pKeys); // null: no BotKeys, nothing to read

    void asked();
    void everySecond();

private:
    void reload();
    std::optional<std::filesystem::file_time_type> modified() const;

    BotKeys* _pKeys;
    std::optional<std::filesystem::file_time_type> _modified;
};
