#pragma once

#include "PlayerRecord.h"

#include <Poco/JSON/Array.h>
#include <atomic>
#include <unordered_map>

struct Report;

// Every player's latest report, keyed by exact name. Not locked here: the caller
// holds the table's mutex for every call but answerSizeHint.
class PlayerTable
{
public:
    using Map = std::unordered_map<std::string, PlayerRecord>;

    // A player silent for longer than this is forgotten.
    static constexpr std::chrono::seconds STALE_AFTER{10};

    void store(Report&& report, PlayerClock::time_point now);

    // Erases every record last updated more than STALE_AFTER before now.
    void removeStalePlayers(PlayerClock::time_point now);

    // The answer: a JSON array of every record, as the JSON library writes it at indentation 4.
    void render(std::string& out) const;

    // The size of the latest answer, readable without the lock, so the next answer's
    // buffer can be allocated before the lock is taken.
    std::size_t answerSizeHint() const { return _answerSizeHint.load(std::memory_order_relaxed); }

    const Map& players() const { return _players; }
    std::size_t size() const { return _players.size(); }
    bool contains(const std::string& name) const { return _players.count(name) != 0; }

private:
    void erase(Map::iterator it);

    Map _players;
    std::size_t _textBytes = 0;
    // No record is older than this; while it is fresh, removal need not walk the table.
    PlayerClock::time_point _oldestBound = PlayerClock::time_point::max();
    mutable std::atomic<std::size_t> _answerSizeHint{0};
};

// The table as the JSON library's own array.
Poco::JSON::Array playersToJson(const PlayerTable& players);

// One element of the answer array, as the JSON library writes it at indentation 4.
std::string renderPlayer(const std::string& name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z);
