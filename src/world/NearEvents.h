#pragma once

#include "PlayerTable.h"
#include "PushQueue.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Who comes near whom, for the streams that asked (near=R for a name): a player that
// comes within R of the name's latest position enters, one that goes past R + R/10 (so
// that a player on the edge does not flicker) or is forgotten leaves. Only the player that
// just reported is looked at, through the spatial index, never the whole table.
//
// Not locked: the world calls every member under its table's lock, except watching() and
// flush(), and pushes what was decided after that lock (flush).
class NearEvents : public PlayerTable::ForgetListener
{
public:
    // Whether any stream watches: read without the lock, so a report pays nothing without.
    bool watching() const { return _watches.load(std::memory_order_relaxed) != 0; }

    // From now on the stream hears who comes within radius of name; first an enter for
    // every player already within it. The table's index is built if it is not kept yet.
    void subscribe(PlayerTable& table, const std::string& name, Poco::UInt32 radius, StreamPtr pStream);
    // The player was just stored at its new position.
    void reported(const PlayerTable& table, const PlayerEntry* pPlayer);
    // The player is about to be forgotten.
    void forgetting(const PlayerEntry* pPlayer) override;

    // After the lock: pushes what was decided under it, in order.
    void flush() { _queue.flush(); }
    bool pending() const { return _queue.pending(); }

    std::size_t watches() const { return _watches.load(std::memory_order_relaxed); }
    Poco::UInt64 sent() const { return _queue.sent(); }

    // Drops the watches whose streams ended.
    void prune();

private:
    struct Watcher;
    // One stream's watch around its player.
    struct Watch
    {
        StreamPtr pStream;
        Poco::UInt32 radius = 0;
        DistanceSquared inner = 0; // radius squared
        DistanceSquared outer = 0; // (radius + radius / 10) squared
        Watcher* pWatcher = nullptr;
        // A few dozen players at most in any sensible radius: a plain array is searched
        // faster than a hash set's scattered nodes are reached.
        std::vector<const PlayerEntry*> inside;
        bool has(const PlayerEntry* pPlayer) const
        {
            return std::find(inside.begin(), inside.end(), pPlayer) != inside.end();
        }
    };
    // The watches of one name, and its player while the table knows it.
    struct Watcher
    {
        std::string name;
        const PlayerEntry* pPlayer = nullptr;
        std::vector<std::unique_ptr<Watch>> watches;
    };

    void enter(Watch& watch, const PlayerEntry* pOther, const Point& you);
    void leave(Watch& watch, const PlayerEntry* pOther);
    // The watcher's own report: every watch looks around its new position.
    void lookAround(const PlayerTable& table, Watcher& watcher);
    // Another's report: the watches near it, and those that had it inside.
    void seenBy(const PlayerTable& table, const PlayerEntry* pPlayer);
    void remove(Watcher& watcher, std::size_t index);
    void recountWidest();

    std::unordered_map<std::string, std::unique_ptr<Watcher>> _byName;
    std::unordered_map<const PlayerEntry*, Watcher*> _byPlayer;
    // For each player, the watches that have it inside.
    std::unordered_map<const PlayerEntry*, std::vector<Watch*>> _seenBy;
    Poco::UInt32 _widest = 0;
    std::size_t _pruneAt = 64;
    std::atomic<std::size_t> _watches{0};
    PushQueue _queue;
};
