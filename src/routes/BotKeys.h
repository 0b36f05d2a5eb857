#pragma once

#include "KeyHolds.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The bots' keys: each player name with the SHA-256 of its key, as the keys file gives them
// ({"Miner01": "sha256:<64 hex digits>", ...}). Only the hashes are ever held; a presented key
// is hashed and its hash looked up. The file is read again on demand, and a bad file leaves
// the keys read before in force.
class BotKeys
{
public:
    using Digest = std::array<unsigned char, 32>;
    using Entries = std::vector<std::pair<std::string, Digest>>; // in the file's order

    // Raised for a keys file that cannot be used; what() is one line naming the cause.
    class BadFile : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit BotKeys(std::filesystem::path file);

    // Reads the file; the reason it could not, with the keys before it still in force.
    std::optional<std::string> reload();

    // The name whose key this is, or nothing.
    std::optional<std::string> nameOf(const std::string& key) const;
    std::optional<std::string> nameFor(const Digest& digest) const;

    std::size_t size() const;
    const std::filesystem::path& file() const { return _file; }

    // Streams and waits bots keep open: a reload ends those of every bot whose key it took
    // away or replaced.
    KeyHolds& holds() { return _holds; }

    static Digest digestOf(const std::string& key);
    // "sha256:" and the digest in small hex digits, as the file holds it.
    static std::string digestText(const Digest& digest);
    // The file's text: its entries, or BadFile. Names are unique, and so are keys.
    static Entries parse(const std::string& text);
    // The file whole; BadFile when it cannot be read or used.
    static Entries read(const std::filesystem::path& file);

private:
    struct DigestHash
    {
        // The digest is already uniform: its first bytes are the bucket's hash.
        std::size_t operator()(const Digest& digest) const;
    };
    struct SameDigest
    {
        // Constant time: how much of a stored hash a key matches is not told by the timing.
        bool operator()(const Digest& a, const Digest& b) const;
    };
    using Table = std::unordered_map<Digest, std::string, DigestHash, SameDigest>;

    std::shared_ptr<const Table> table() const;

    const std::filesystem::path _file;
    mutable std::mutex _mutex; // guards the pointer only; a table never changes once made
    std::shared_ptr<const Table> _pTable;
    KeyHolds _holds;
};
