/*
 * Loads and serves the bots' key hashes. read takes the file whole, parse streams it through
 * EntriesHandler into name and digest pairs and refuses duplicate names or keys, and reload builds
 * a new table from them and swaps it in under the mutex, so a reader that took a table through
 * table() keeps that table unchanged. After the swap, reload compares the old table with the new
 * one and ends the holds of each name whose digest vanished or now belongs to another name.
 * digestOf hashes a presented key with SHA-256 for lookup.
 */
#include "BotKeys.h"

#include "common/Text.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Handler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/SHA2Engine.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

namespace
{

constexpr const char PREFIX[] = "sha256:";
constexpr std::size_t PREFIX_LENGTH = sizeof(PREFIX) - 1;
constexpr const char CONTROL[] = "a name holds a control character";

// The parser ends a name at an escaped NUL ("A\u0000B" is read as "A"), which would give the
// key of one name to another: such a text is refused before it is parsed.
bool holdsEscapedNul(const std::string& text)
{
    // Tracks whether the scan is inside a string, so an escape outside strings is not looked at.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (!inString)
            inString = c == '"';
        else if (c == '"')
            inString = false;
        else if (c == '\\')
        {
            if (text.compare(i + 1, 5, "u0000") == 0)
                return true;
            ++i;
        }
    }
    return false;
}

// Streams the file's object into entries without building a JSON tree, so that a file of
// 100,000 bots is read in a fraction of a second; anything but one object of strings is refused.
class EntriesHandler : public Poco::JSON::Handler
{
public:
    BotKeys::Entries take() { return std::move(_entries); }
    bool complete() const { return _closed; }

    void reset() override {}
    void startObject() override
    {
        // _depth counts open objects: a nested object, or a second object after the first one
        // closed, is refused.
        if (_depth++ != 0 || _closed)
            refuse("is not one object of names and key hashes");
    }
    void endObject() override
    {
        if (--_depth == 0)
            _closed = true;
    }
    // Any array is refused at its start, so endArray has nothing left to check.
    void startArray() override { refuse("is not one object of names and key hashes"); }
    void endArray() override {}
    void key(const std::string& name) override
    {
        // As the key tool refuses them: such a name is no player's that a bot could report.
        if (holdsControlCharacter(name))
            refuse(CONTROL);
        // Names are unique within the file; the second occurrence throws.
        if (!_names.insert(name).second)
            refuse(quoted(name) + " is given twice");
        _name = name;
    }
    void null() override { notAHash(); }
    void value(int) override { notAHash(); }
    void value(unsigned) override { notAHash(); }
#if defined(POCO_HAVE_INT64)
    void value(Poco::Int64) override
    {
        notAHash();
    }
    void value(Poco::UInt64) override
    {
        notAHash();
    }
#endif
    void value(double) override
    {
        notAHash();
    }
    void value(bool) override
    {
        notAHash();
    }
    void value(const std::string& text) override
    {
        // A string is a key hash only as a member of the top-level object; a bare string as the
        // whole document is refused here.
        if (_depth != 1)
            refuse("is not one object of names and key hashes");
        BotKeys::Digest digest{};
        // The length must be 7 prefix characters plus 64 hex digits, 71 in all.
        bool good =
            text.size() == PREFIX_LENGTH + 2 * digest.size() && text.compare(0, PREFIX_LENGTH, PREFIX) == 0;
        for (std::size_t i = 0; good && i < digest.size(); ++i)
        {
            const int high = hexValue(text[PREFIX_LENGTH + 2 * i]);
            const int low = hexValue(text[PREFIX_LENGTH + 2 * i + 1]);
            good = high >= 0 && low >= 0;
            // A pair such as "ab" gives 10 * 16 + 11 = 171. A negative hexValue marks a non-hex
            // digit: the loop stops and notAHash throws before the digest is used.
            digest[i] = static_cast<unsigned char>(high * 16 + low);
        }
        if (!good)
            notAHash();
        // The digest goes with the last key the parser reported, which is this value's member
        // name.
        _entries.emplace_back(_name, digest);
    }

private:
    static std::string quoted(const std::string& name)
    {
        return "\"" + oneLine(name) + "\"";
    }
    [[noreturn]] static void refuse(const std::string& why)
    {
        throw BotKeys::BadFile(why);
    }
    [[noreturn]] void notAHash() const
    {
        refuse("the key of " + quoted(_name) + " is not \"sha256:\" and 64 hex digits");
    }

    BotKeys::Entries _entries;
    std::unordered_set<std::string> _names;
    std::string _name;
    int _depth = 0;
    bool _closed = false;
};

} // namespace

std::size_t BotKeys::DigestHash::operator()(const Digest& digest) const
{
    std::size_t hash;
    // Takes the digest's first sizeof(std::size_t) bytes as the hash; memcpy reads them whatever
    // the array's alignment.
    std::memcpy(&hash, digest.data(), sizeof(hash));
    return hash;
}

bool BotKeys::SameDigest::operator()(const Digest& a, const Digest& b) const
{
    // Every byte is compared with no early exit, and volatile keeps the loop from being cut short.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | (a[i] ^ b[i]);
    return difference == 0;
}

// Starts with an empty table, so until the first successful reload every lookup finds no bot.
BotKeys::BotKeys(std::filesystem::path file) : _file(std::move(file)), _pTable(std::make_shared<Table>()) {}

BotKeys::Digest BotKeys::digestOf(const std::string& key)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(key.data(), static_cast<unsigned>(key.size()));
    const Poco::DigestEngine::Digest& bytes = engine.digest();
    Digest digest{};
    // SHA-256 gives 32 bytes, exactly the size of Digest.
    std::memcpy(digest.data(), bytes.data(), digest.size());
    return digest;
}

std::string BotKeys::digestText(const Digest& digest)
{
    static const char HEX[] = "0123456789abcdef";
    std::string text = PREFIX;
    for (const unsigned char byte : digest)
    {
        // High nibble first: byte 171 is written "ab", the form parse reads back.
        text += HEX[byte >> 4];
        text += HEX[byte & 15];
    }
    return text;
}

BotKeys::Entries BotKeys::parse(const std::string& text)
{
    // Checked before parsing, since the parser would already have cut such a name short.
    if (holdsEscapedNul(text))
        throw BadFile(CONTROL);
    Poco::SharedPtr<EntriesHandler> pHandler = new EntriesHandler;
    try
    {
        Poco::JSON::Parser parser(pHandler);
        parser.parse(text);
    }
    catch (const BadFile&)
    {
        // The handler's own refusal is passed on unchanged rather than reported as invalid JSON.
        throw;
    }
    catch (const Poco::Exception& exc)
    {
        throw BadFile("is not valid JSON (" +
                      oneLine(exc.message().empty() ? exc.displayText() : exc.message()) + ")");
    }
    // The parse ended without error but no top-level object was closed.
    if (!pHandler->complete())
        throw BadFile("is not one object of names and key hashes");
    Entries entries = pHandler->take();
    std::unordered_set<Digest, DigestHash> digests;
    digests.reserve(entries.size());
    for (const auto& [name, digest] : entries)
    {
        // Keys must be unique across names: the message names the second name given the same hash.
        if (!digests.insert(digest).second)
            throw BadFile("two names have the same key, the second is \"" + oneLine(name) + "\"");
    }
    return entries;
}

BotKeys::Entries BotKeys::read(const std::filesystem::path& file)
{
    // Binary mode, so the text reaches the parser byte for byte.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw BadFile(std::string("cannot open it: ") + std::strerror(errno));
    std::string text;
    try
    {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    catch (const std::ios_base::failure&)
    {
        // The library raises a read that fails (a directory, an I/O error) from within.
        in.setstate(std::ios::badbit);
    }
    // A file that opened but failed during reading is refused rather than parsed in part.
    if (in.bad())
        throw BadFile(std::string("cannot read it: ") + std::strerror(errno));
    return parse(text);
}

std::optional<std::string> BotKeys::reload()
{
    Entries entries;
    try
    {
        entries = read(_file);
    }
    catch (const BadFile& exc)
    {
        // The file's problem is returned, not thrown, and the table in force stays as it was.
        return std::string(exc.what());
    }
    // The new table is built before the lock is taken; only the pointer swap happens under it.
    auto pTable = std::make_shared<Table>();
    pTable->reserve(entries.size());
    for (auto& [name, digest] : entries)
        pTable->emplace(digest, std::move(name));
    std::shared_ptr<const Table> pOld;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        pOld = std::move(_pTable);
        _pTable = pTable;
    }
    // A bot whose key is no longer in the table (taken away, or replaced) loses what it
    // keeps open with it.
    std::unordered_set<std::string> gone;
    // A name present in both tables with a new key is counted as gone too, since its old digest no
    // longer maps to it.
    for (const auto& [digest, name] : *pOld)
    {
        const auto found = pTable->find(digest);
        if (found == pTable->end() || found->second != name)
            gone.insert(name);
    }
    if (!gone.empty())
        _holds.endFor(gone);
    // The old table goes here, outside the lock, unless a request still holds it.
    return std::nullopt;
}

std::shared_ptr<const BotKeys::Table> BotKeys::table() const
{
    // The pointer is copied under the lock; the caller then reads that table without locking.
    std::lock_guard<std::mutex> lock(_mutex);
    return _pTable;
}

std::optional<std::string> BotKeys::nameOf(const std::string& key) const
{
    return nameFor(digestOf(key));
}

std::optional<std::string> BotKeys::nameFor(const Digest& digest) const
{
    const std::shared_ptr<const Table> pTable = table();
    const auto found = pTable->find(digest);
    if (found == pTable->end())
        return std::nullopt;
    // The name is returned as a copy, so it stays valid after a reload drops this table.
    return found->second;
}

std::size_t BotKeys::size() const
{
    return table()->size();
}
