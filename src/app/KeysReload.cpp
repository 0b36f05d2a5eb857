/*
 * Tracks when the keys file was last written, so that a signal (asked) and Windows polling
 * (everySecond) both reach reload, which notes the new time first and then reads the file. A
 * failed read keeps the keys read before.
 */
#include "KeysReload.h"

#include <iostream>
#include <system_error>

KeysReload::KeysReload(BotKeys* pKeys) : _pKeys(pKeys)
{
    if (_pKeys)
        _modified = modified();
}

void KeysReload::asked()
{
    if (!_pKeys)
    {
        std::cerr << "SIGHUP: there is no BotKeys file to read again" << std::endl;
        return;
    }
    reload();
}

void KeysReload::everySecond()
{
#ifdef _WIN32
    if (!_pKeys)
        return;
    const std::optional<std::filesystem::file_time_type> now = modified();
    // A time that cannot be read, as for a missing file, starts no reload and leaves the stored
    // time as it was.
    if (now && now != _modified)
        reload();
#endif
}

void KeysReload::reload()
{
    // Noted before reading, so a bad file is read once per change instead of every second.
    _modified = modified();
    const std::size_t before = _pKeys->size();
    if (const std::optional<std::string> why = _pKeys->reload())
    {
        std::cerr << "Cannot read the bot keys again from " << _pKeys->file().string() << ": " << *why
                  << "; the " << before << " keys read before stay in force" << std::endl;
        return;
    }
    std::cout << "Bot keys read again from " << _pKeys->file().string() << ": " << _pKeys->size() << " bots"
              << std::endl;
}

std::optional<std::filesystem::file_time_type> KeysReload::modified() const
{
    std::error_code error;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(_pKeys->file(), error);
    if (error)
        return std::nullopt;
    return time;
}
