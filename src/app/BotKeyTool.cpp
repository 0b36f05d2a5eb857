/*
 * Adds or removes one bot's key in the keys file from the command line, then ends. The name is
 * checked first, and the file is taken from --keys or from the configuration. A NextKeysFile then
 * claims FILE.new and the current entries are read. For an add, a fresh random key is drawn and
 * printed. The whole file is then rewritten as a JSON object of names to key digests and renamed
 * into place, so only the digest of a key is kept. The claim must come before the read and the
 * commit after it, and the destructor removes a claim that was never committed.
 */
#include "BotKeyTool.h"

#include "Config.h"
#include "Limits.h"
#include "common/Text.h"
#include "routes/BotKeys.h"
#include "world/Report.h"

#include <Poco/JSONString.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <cstdlib> // rand_s, declared with _CRT_RAND_S (set by the build)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

// 32 bytes are 256 bits, which base64url writes as 43 characters: 42 full six-bit groups and one
// more for the last 4 bits.
constexpr std::size_t KEY_BYTES = 32;

// Fills all count bytes or returns false. On POSIX the errno of a failing open or read is kept
// across close, so that randomKey can name it.
bool fillRandom(unsigned char* bytes, std::size_t count)
{
#ifdef _WIN32
    // rand_s draws from the system's generator (RtlGenRandom), in msvcrt.dll itself.
    for (std::size_t i = 0; i < count; i += 4)
    {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            return false;
        // rand_s gives four bytes per call, and the last step copies only what is left: for a
        // count of 30, the eighth step copies 2 bytes.
        std::memcpy(bytes + i, &value, std::min<std::size_t>(4, count - i));
    }
    return true;
#else
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t got = 0;
    while (got < count)
    {
        const ssize_t n = ::read(fd, bytes + got, count - got);
        // A read cut short by a signal is tried again. Any other failure, or an end of file (0),
        // stops the loop and makes the result false.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // close may change errno, so errno is saved and restored to keep the cause that the caller
    // reports.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return got == count;
#endif
}

// Encodes base64url without padding. Each byte adds 8 bits to an accumulator, and every full 6
// bits held become one character of the URL-safe alphabet.
std::string base64url(const unsigned char* bytes, std::size_t count)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    unsigned int bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        // Only the low held bits matter, at most 13 of them. Older bits shifting off the top of
        // the unsigned value do no harm, because every character is masked with 63.
        bits = (bits << 8) | bytes[i];
        held += 8;
        while (held >= 6)
        {
            held -= 6;
            text += ALPHABET[(bits >> held) & 63];
        }
    }
    // The 2 or 4 leftover bits are moved to the top of one last character. With 32 bytes, 4 bits
    // remain, and they form the 43rd character with its low two bits zero.
    if (held > 0)
        text += ALPHABET[(bits << (6 - held)) & 63];
    return text;
}

// Writes the entries in their given order as one JSON object, one "name": "digest" pair per line
// indented four spaces; an empty list gives "{}" and a newline. Names are escaped by Poco::toJSON,
// and the digest text is inserted as it is.
std::string fileText(const BotKeys::Entries& entries)
{
    std::string text = "{";
    for (std::size_t i = 0; i < entries.size(); ++i)
        text += std::string(i ? ",\n    " : "\n    ") + Poco::toJSON(entries[i].first) + ": \"" +
                BotKeys::digestText(entries[i].second) + "\"";
    return text + (entries.empty() ? "}\n" : "\n}\n");
}

// Returns the first reason the name cannot be used, or nullopt when it passes every check.
std::optional<std::string> nameProblem(const std::string& name)
{
    if (name.empty())
        return std::string("is empty");
    if (holdsControlCharacter(name))
        return std::string("holds a control character");
    // The file is JSON, which holds UTF-8 text only: another name would make it unreadable.
    if (!isUtf8(name))
        return std::string("is not UTF-8 text");
    // The server's own rule: the name as a report's answer writes it (escapes included).
    const std::size_t most = Limits().nameBytes;
    // The raw size test is cheap and comes first. The second test builds a report for the name and
    // measures the name as an answer writes it, so a name within the limit that grows past it once
    // escaped is refused too.
    if (name.size() > most || writtenName(makeReport(name, 0, 0, 0).text).size() > most)
        return "is longer than " + std::to_string(most) + " bytes as an answer writes it";
    return std::nullopt;
}

// The keys file: --keys, or the configuration's BotKeys beside it.
std::optional<std::filesystem::path> keysFile(const CommandLine& line, const char* argv0)
{
    // Once --keys is given, no configuration is read at all.
    if (line.keysFile)
        return std::filesystem::path(*line.keysFile);
    const std::filesystem::path config =
        line.configFile ? std::filesystem::path(*line.configFile) : configPath(argv0);
    // The server says what is wrong with its configuration on standard output; the tool's
    // standard output is the key alone, which a script takes whole.
    struct SaidOnStandardError
    {
        // The destructor puts std::cout back on every return, the early nullopt ones included.
        std::streambuf* pOutput = std::cout.rdbuf(std::cerr.rdbuf());
        ~SaidOnStandardError() { std::cout.rdbuf(pOutput); }
    } saidOnStandardError;
    // has_value tells readConfig whether --config named the file, as opposed to the default path
    // derived from argv0.
    const std::optional<Poco::JSON::Object> object = readConfig(config, line.configFile.has_value());
    if (!object)
        return std::nullopt;
    // This name is used only in messages and in readSettings.
    const std::string name = line.configFile.value_or("config.json");
    const std::optional<Settings> settings = readSettings(*object, name);
    if (!settings)
        return std::nullopt;
    if (!settings->botKeys)
    {
        std::cerr << "quorvane: " << name << " names no BotKeys file: set BotKeys there, or give --keys FILE"
                  << std::endl;
        return std::nullopt;
    }
    return besideConfig(config, *settings->botKeys);
}

} // namespace

// An empty result means no key could be drawn; runBotKeyTool turns it into exit status 1.
std::string randomKey()
{
    unsigned char bytes[KEY_BYTES];
    if (!fillRandom(bytes, sizeof(bytes)))
    {
        std::cerr << "quorvane: cannot draw a random key from the system: " << std::strerror(errno)
                  << std::endl;
        return std::string();
    }
    const std::string key = base64url(bytes, sizeof(bytes));
    std::fill(std::begin(bytes), std::end(bytes), 0);
    return key;
}

// Follows at most 40 links, and a read error stops the walk at the last path reached. A relative
// target is taken from the link's own directory: keys.json pointing to ../shared/keys.json inside
// /etc/q becomes /etc/q/../shared/keys.json. _fresh is the final path plus ".new", so the
// temporary sits beside the real file and the rename happens within one directory.
NextKeysFile::NextKeysFile(std::filesystem::path file) : _file(std::move(file))
{
    // A link is followed, link by link, to the file it names, which is the one replaced (or
    // made, when it does not exist yet).
    std::error_code error;
    for (int links = 0; links < 40 && std::filesystem::is_symlink(_file, error); ++links)
    {
        const std::filesystem::path target = std::filesystem::read_symlink(_file, error);
        if (error)
            break;
        _file = target.is_absolute() ? target : _file.parent_path() / target;
    }
    _fresh = _file;
    _fresh += ".new";
}

NextKeysFile::~NextKeysFile()
{
    if (!_claimed)
        return;
#ifdef _WIN32
    CloseHandle(_handle);
    DeleteFileW(_fresh.wstring().c_str());
#else
    // _fd is -1 when commit had already closed it and then failed at the rename.
    if (_fd >= 0)
        ::close(_fd);
    ::unlink(_fresh.c_str());
#endif
}

// Creating FILE.new exclusively (O_EXCL, CREATE_NEW) is the lock, since only one run can make it.
// When it exists, the loop waits CLAIM_PAUSE and tries again. That gives 201 attempts with 200
// pauses of 10 ms, about 2 s, before giving up.
std::optional<std::string> NextKeysFile::claim()
{
    // Another change under way ends within moments; a FILE.new that stays was left by a cut.
    for (int tries = 0;; ++tries)
    {
#ifdef _WIN32
        _handle = CreateFileW(_fresh.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (_handle != INVALID_HANDLE_VALUE)
            break;
        const bool taken = GetLastError() == ERROR_FILE_EXISTS;
        if (!taken)
            return "Cannot create " + _fresh.string() + " (error " + std::to_string(GetLastError()) + ")";
#else
        // Mode 0600 leaves a new keys file to its owner only. commit copies an existing file's
        // mode over it.
        _fd = ::open(_fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A descriptor of 0, 1 or 2 means that standard stream was closed when the tool started.
        if (_fd >= 0 && _fd <= STDERR_FILENO)
        {
            // Standard output was closed: the key printed next would go into the file.
            const int above = ::fcntl(_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            const int error = errno;
            ::close(_fd);
            _fd = above;
            errno = error;
            if (_fd < 0)
            {
                ::unlink(_fresh.c_str());
                return "Cannot create " + _fresh.string() + ": " + std::strerror(errno);
            }
        }
        if (_fd >= 0)
            break;
        const bool taken = errno == EEXIST;
        if (!taken)
            return "Cannot create " + _fresh.string() + ": " + std::strerror(errno);
#endif
        if (tries == CLAIM_TRIES)
            return _fresh.string() + " exists: another change is under way, or one was cut short (remove it)";
        std::this_thread::sleep_for(CLAIM_PAUSE);
    }
    _claimed = true;
    return std::nullopt;
}

// Writes the text to FILE.new, forces it to disk, closes it and renames it over the real file, so
// a reader sees either the old content or the new, whole. On POSIX an existing file's owner, group
// and mode are copied onto FILE.new first. Any failure returns its reason with the claim still
// held.
std::optional<std::string> NextKeysFile::commit(const std::string& text)
{
#ifdef _WIN32
    for (std::size_t done = 0; done < text.size();)
    {
        DWORD wrote = 0;
        // WriteFile takes a DWORD count, so writing at most 1 MiB per call keeps the cast in range
        // for a text of any size.
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
        if (!WriteFile(_handle, text.data() + done, size, &wrote, nullptr))
            return "Cannot write " + _fresh.string() + " (error " + std::to_string(GetLastError()) + ")";
        done += wrote;
    }
    if (!FlushFileBuffers(_handle))
        return "Cannot write " + _fresh.string() + " (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(_handle);
    _handle = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(_fresh.wstring().c_str(), _file.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return "Cannot put " + _fresh.string() + " in the place of " + _file.string() + " (error " +
               std::to_string(GetLastError()) + ")";
#else
    const auto failed = [&](const std::string& what)
    { return what + " " + _fresh.string() + ": " + std::strerror(errno); };
    struct stat old
    {
    };
    // ENOENT is the normal case for a first add, where the file does not exist yet. Any other stat
    // failure stops the change.
    const bool existed = ::stat(_file.c_str(), &old) == 0;
    if (!existed && errno != ENOENT)
        return "Cannot look at " + _file.string() + ": " + std::strerror(errno);
    struct stat made
    {
    };
    if (::fstat(_fd, &made) != 0)
        return failed("Cannot look at");
    // fchown runs only when the owner or group differs, so it is skipped when both already match.
    if (existed && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(_fd, old.st_uid, old.st_gid) != 0)
        return failed("Cannot give the owner and group of " + _file.string() + " to");
    // The mask keeps the owner and group bits and drops others' rights and the special bits, so a
    // 0644 file becomes 0640.
    if (existed && ::fchmod(_fd, old.st_mode & 0770) != 0)
        return failed("Cannot give the mode of " + _file.string() + " to");
    // A short write resumes where it stopped, and a write cut short by a signal is tried again.
    for (std::size_t done = 0; done < text.size();)
    {
        const ssize_t n = ::write(_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed("Cannot write");
        done += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the rename, so the file's name never points at content
    // still only in memory.
    if (::fsync(_fd) != 0)
        return failed("Cannot write");
    // _fd becomes -1 before close runs, so the destructor never closes the descriptor a second
    // time, even when close fails.
    const int fd = std::exchange(_fd, -1);
    if (::close(fd) != 0)
        return failed("Cannot write");
    if (::rename(_fresh.c_str(), _file.c_str()) != 0)
        return "Cannot put " + _fresh.string() + " in the place of " + _file.string() + ": " +
               std::strerror(errno);
    // The rename is the directory's change: on disk only once the directory is, or a power
    // cut could undo the change the tool reports. It is made already: a failure here is said.
    const std::string directory = _file.has_parent_path() ? _file.parent_path().string() : ".";
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || ::fsync(dirFd) != 0)
        std::cerr << "quorvane: " << _file.string() << " was written, but its directory could not be synced ("
                  << std::strerror(errno) << "): a power cut may undo the change" << std::endl;
    if (dirFd >= 0)
        ::close(dirFd);
#endif
    _claimed = false;
    return std::nullopt;
}

// Expects exactly one of addBot and removeBot to be set: the name is read from addBot when
// present, and removeBot is dereferenced otherwise.
int runBotKeyTool(const CommandLine& line, const char* argv0)
{
    const std::string name = line.addBot ? *line.addBot : *line.removeBot;
    if (const std::optional<std::string> problem = nameProblem(name))
    {
        std::cerr << "quorvane: the name " << *problem << std::endl;
        return 1;
    }
    const std::optional<std::filesystem::path> file = keysFile(line, argv0);
    if (!file)
        return 1;
    // Claimed before the file is read: a change that ran beside this one would be lost.
    NextKeysFile next(*file);
    if (const std::optional<std::string> problem = next.claim())
    {
        std::cerr << "quorvane: " << *problem << "; nothing changed" << std::endl;
        return 1;
    }

    BotKeys::Entries entries;
    std::error_code error;
    // An add to a file that does not exist starts from an empty list, while a removal always reads
    // the file. An error from exists counts as the file missing.
    const bool exists = std::filesystem::exists(*file, error);
    try
    {
        if (exists || line.removeBot)
            entries = BotKeys::read(*file);
    }
    catch (const BotKeys::BadFile& exc)
    {
        std::cerr << "quorvane: " << file->string() << ": " << exc.what() << "; nothing changed" << std::endl;
        return 1;
    }
    // Names are compared byte for byte, and the first match is the one changed or removed.
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });

    std::string key;
    // Decided before the change, only to choose the closing message.
    const bool replaced = line.addBot && found != entries.end();
    if (line.removeBot)
    {
        if (found == entries.end())
        {
            std::cerr << "quorvane: " << Poco::toJSON(name) << " has no key in " << file->string()
                      << std::endl;
            return 1;
        }
        entries.erase(found);
    }
    else
    {
        key = randomKey();
        if (key.empty())
            return 1;
        // Only the digest is stored; the key itself exists only in this process and on standard
        // output.
        const BotKeys::Digest digest = BotKeys::digestOf(key);
        if (found != entries.end())
            found->second = digest;
        else
            entries.emplace_back(name, digest);
        // Shown before it is kept: a key no one could read must not replace the bot's old one.
        std::cout << key << std::endl;
        if (!std::cout)
        {
            std::cerr << "quorvane: cannot write the key on standard output; nothing changed" << std::endl;
            return 1;
        }
    }
    // When the commit fails after an add, the printed key is in no file, hence the note that it
    // belongs to no bot. On return, the destructor removes FILE.new.
    if (const std::optional<std::string> problem = next.commit(fileText(entries)))
    {
        std::cerr << "quorvane: " << *problem << "; nothing changed"
                  << (line.addBot ? ": the key above is no bot's" : "") << std::endl;
        return 1;
    }
    // Closing messages go to standard error, so standard output carries nothing but the key.
    if (line.removeBot)
        std::cerr
            << "Removed " << Poco::toJSON(name) << " from " << file->string()
            << ". The server refuses its key once it has read the file again (systemctl reload, or SIGHUP)."
            << std::endl;
    else
        std::cerr << (replaced ? "Replaced the key of " : "Added ") << Poco::toJSON(name)
                  << (replaced ? " in " : " to ") << file->string()
                  << ". The key above is shown only now: give it to the bot. The server takes it once it has "
                     "read the file again (systemctl reload, or SIGHUP)."
                  << std::endl;
    return 0;
}
