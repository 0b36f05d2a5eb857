#pragma once

#include "PlayerTable.h"
#include "Report.h"

#include <mutex>
#include <vector>

// One world's players: the table, the lock that guards it and the counts kept under
// that lock. Every member takes the lock itself; nothing outside sees the table.
class World
{
public:
    // Far beyond any real game; it bounds the answer and the memory a password holder can claim.
    static constexpr std::size_t MAX_PLAYERS = 10000;

    explicit World(std::size_t maxPlayers = MAX_PLAYERS) : _maxPlayers(maxPlayers) {}
    std::size_t maxPlayers() const { return _maxPlayers; }

    enum class Update
    {
        Stored,
        TableFull // a new name while the table is full; nothing was changed
    };

    // Stores the report, forgets silent players and renders the answer, as one step:
    // the answer shows the table exactly as this report left it.
    Update update(Report&& report, std::string& answer);

    // The answer a report would get, without reporting anything.
    void render(std::string& answer);

    struct PlayerView
    {
        std::string name;
        Poco::UInt32 x = 0;
        Poco::UInt32 y = 0;
        Poco::UInt32 z = 0;
        double secondsSilent = 0;
    };
    // Every known player with the time since its last report.
    std::vector<PlayerView> view();

    struct Counts
    {
        std::size_t players = 0;
        Poco::UInt64 reportsStored = 0;
        Poco::UInt64 answerBytes = 0; // bytes of player lists rendered, for reports and readers
    };
    Counts counts();

    // The size of the latest answer, read without the lock, to size the next one.
    std::size_t answerSizeHint() const { return _players.answerSizeHint(); }

private:
    const std::size_t _maxPlayers;
    std::mutex _mutex;
    PlayerTable _players;
    Poco::UInt64 _reportsStored = 0;
    Poco::UInt64 _answerBytes = 0;
};
