#pragma once

#include <Poco/Types.h>
#include <chrono>
#include <string>
#include <utility>

using PlayerClock = std::chrono::steady_clock;

struct PlayerRecord;
struct NearSlot;
// A player as the table holds it: its name and its record. Its address stays the same
// for as long as the player is known, so the index and the expiry list point at it.
using PlayerEntry = std::pair<const std::string, PlayerRecord>;

// Orders the reports of one player among the nodes of a world, the same way on every node:
// the higher time wins, the higher node on a tie. A world alone leaves it at zero.
struct Stamp
{
    Poco::Int64 at = 0;    // nanoseconds since the Unix epoch on the accepting node's clock
    Poco::UInt64 node = 0; // the accepting node
    bool operator<(const Stamp& other) const
    {
        return at < other.at || (at == other.at && node < other.node);
    }
};

struct PlayerRecord
{
    Poco::UInt32 x = 0;
    Poco::UInt32 y = 0;
    Poco::UInt32 z = 0;
    PlayerClock::time_point lastUpdate = PlayerClock::now();
    Stamp stamp;
    // This player's element of the answer array, rendered once per report so that
    // an answer is a plain join of kept texts.
    std::string text;
    // Neighbours in the table's expiry list, which runs from the longest silent on.
    PlayerEntry* pOlder = nullptr;
    PlayerEntry* pNewer = nullptr;
    // Where the spatial index holds this player: a leaf and a place in it.
    Poco::UInt32 cell = 0;
    Poco::UInt32 slot = 0;
    // Where the table's roster holds a copy of what readers need of this player.
    Poco::UInt32 place = 0;
    // What NearEvents keeps of this player, owned by it; null while no watch concerns it, so
    // that a report pays nothing without. Mutable: the events see players as the table's.
    mutable NearSlot* pNear = nullptr;
};
