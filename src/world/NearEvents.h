#pragma once

#include "PlayerTable.h"
#include "PushQueue.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct NearSlot;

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
    NearEvents() = default;
    NearEvents(const NearEvents&) = delete;
    NearEvents& operator=(const NearEvents&) = delete;
    // The table outlives its events (a world declares it first): its records let go of
    // their slots here.
    ~NearEvents() override;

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
    // Whether a stream said it ended since the last prune: read without the lock.
    bool anyEnded() const { return _pEnded->load(std::memory_order_relaxed) > 0; }
    // For a watching stream to call when it ends (from any thread, at any time, even after
    // the events are gone): the next report lets go of ended watches once they are a
    // sixteenth of all, so a stream whose player never reports again costs the world's
    // reports nothing for long.
    std::function<void()> endNotice() const
    {
        // Released: a prune that reads the count sees the stream closed.
        return [pEnded = _pEnded] { pEnded->fetch_add(1, std::memory_order_release); };
    }

private:
    friend struct NearSlot;

    struct Watcher;
    // One stream's watch around its player.
    struct Watch
    {
        StreamPtr pStream;
        Poco::UInt32 radius = 0;
        DistanceSquared inner = 0; // radius squared
        DistanceSquared outer = 0; // (radius + radius / 10) squared
        Watcher* pWatcher = nullptr;
        // A few dozen players at most in any sensible radius: a plain array.
        std::vector<const PlayerEntry*> inside;
        // Equal to the report's epoch while the reporter is inside: a test without a search.
        Poco::UInt64 mark = 0;
    };
    // The watches of one name, and its player's slot while the table knows it.
    struct Watcher
    {
        std::string name;
        NearSlot* pSlot = nullptr;
        std::vector<std::unique_ptr<Watch>> watches;
    };

    NearSlot* slotOf(const PlayerEntry* pPlayer);
    // Copies into its player's slot what a report near it asks of its watches.
    void summarize(Watcher& watcher);
    // Gives the slot back once nothing is kept in it.
    void release(NearSlot* pSlot);
    // The players within the widest outer radius of at, into _hits; those with a slot learn
    // their distance under the new epoch.
    void search(const PlayerTable& table, const Point& at);
    bool within(const NearSlot& slot, const Point& at, DistanceSquared reach) const;

    void enter(Watch& watch, const PlayerEntry* pOther, const Point& you);
    void leave(Watch& watch, const PlayerEntry* pOther);
    // The watcher's own report: every watch looks around its new position.
    void lookAround(Watcher& watcher);
    // Another's report: the watches near it, and those that had it inside.
    void seenBy(const PlayerEntry* pPlayer);
    void remove(Watcher& watcher, std::size_t index);
    void recountWidest();

    std::unordered_map<std::string, std::unique_ptr<Watcher>> _byName;
    // Watchers whose player the table does not know: only while there are any does a
    // report without a slot look its name up.
    std::size_t _unplaced = 0;
    // Every slot, in use or spare, each where it was made.
    std::vector<std::unique_ptr<NearSlot>> _slots;
    std::vector<NearSlot*> _spare;
    std::vector<SpatialIndex::Hit> _hits;
    std::vector<const PlayerEntry*> _gone;
    std::vector<Watch*> _leaving;
    Poco::UInt64 _epoch = 0;
    Poco::UInt64 _found = 0; // the epoch of the latest search
    Poco::UInt32 _widest = 0;
    std::size_t _pruneAt = 64;
    std::atomic<std::size_t> _watches{0};
    // Streams that said they ended since the last prune.
    std::shared_ptr<std::atomic<std::size_t>> _pEnded = std::make_shared<std::atomic<std::size_t>>(0);
    PushQueue _queue;
};

// What NearEvents keeps of one player, reached from its record instead of a hash map.
struct NearSlot
{
    const PlayerEntry* pPlayer = nullptr;
    NearEvents::Watcher* pWatcher = nullptr; // while the player's name is watched
    // The watches that have this player inside, in the order they took it.
    std::vector<NearEvents::Watch*> seenBy;
    // Equal to the epoch while inside the watch being looked at.
    Poco::UInt64 mark = 0;
    // Equal to the epoch when the report's search found it, at distance.
    Poco::UInt64 found = 0;
    DistanceSquared distance = 0;
    // Of its watcher's watches, kept here so that a report near it seldom reads them: how
    // many, the widest radius squared, and how many have the reporter inside (while
    // counted is the report's epoch).
    std::size_t watches = 0;
    DistanceSquared reach = 0;
    Poco::UInt64 counted = 0;
    std::size_t having = 0;
};
