#pragma once

#include "Near.h"
#include "PlayerRecord.h"
#include "ReadEra.h"
#include "Roster.h"
#include "SpatialIndex.h"
#include "WorldLimits.h"

#include <Poco/JSON/Array.h>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct Report;

// Every player's latest report, keyed by exact name, with the spatial index of their
// positions and the list that forgets them in order of silence. Not locked here: the
// caller holds the table's mutex for every call but the size hints.
//
// The index is built on the first question about where players are, and kept from then
// on: a world whose bots all take whole answers never pays for it.
class PlayerTable
{
public:
    using Map = std::unordered_map<std::string, PlayerRecord>;

    using Sighting = ::Sighting;

    // Told of each player the table forgets, before it goes, under the table's lock.
    class ForgetListener
    {
    public:
        virtual ~ForgetListener() = default;
        virtual void forgetting(const PlayerEntry* pPlayer) = 0;
    };

    explicit PlayerTable(std::chrono::milliseconds forgetAfter = WorldLimits().forgetAfter)
        : _forgetAfter(forgetAfter)
    {
    }
    // A player silent for longer than this is forgotten.
    std::chrono::milliseconds forgetAfter() const { return _forgetAfter; }
    PlayerTable(const PlayerTable&) = delete;
    PlayerTable& operator=(const PlayerTable&) = delete;

    // Gives the player as the table now holds it. With a stamp (a world shared by several
    // nodes) the report always wins here: its time is lifted past the stamp it replaces,
    // and the stamp it got is left in *pStamp.
    const PlayerEntry* store(Report&& report, PlayerClock::time_point now, Stamp* pStamp = nullptr);
    // Another node's report: stored only when its stamp orders after the one held; gives
    // the player as stored, or null.
    const PlayerEntry* storeIfNewer(Report&& report, PlayerClock::time_point lastUpdate, const Stamp& stamp);

    // Null: no one is told (as before the first listener).
    void listen(ForgetListener* pListener) { _pListener = pListener; }

    // Erases every record last updated more than forgetAfter() before now. Its cost is
    // the players it forgets: the expiry list holds the longest silent first. With most,
    // only that many of them; false when silent players are left.
    bool removeStalePlayers(PlayerClock::time_point now, std::size_t most = SIZE_MAX);

    // The answer: a JSON array of every record, as the JSON library writes it at indentation 4.
    void render(std::string& out) const;

    // Builds the index from the table if it is not kept yet, and keeps it from now on.
    // All or nothing: std::bad_alloc leaves the table without an index, as it was.
    void useIndex();
    bool indexed() const { return _indexed; }

    // A player found near a point.
    using Found = SpatialIndex::Hit;
    // The players within reach.radius of centre. With reach.limit, only that many of
    // them, nearest first; equally near ones with pFirst first, then by name as the answer
    // writes it (byte order of the JSON string, escapes included). Without a limit, in no
    // particular order, as the whole table's answer: no sort is paid for. found is kept
    // by the caller, so its memory serves answer after answer.
    // Both build the index first if it is not kept yet.
    void findNear(const Point& centre, const Reach& reach, const PlayerEntry* pFirst,
                  std::vector<Found>& found);
    // The answer array of the players found, in their order.
    void renderFound(const std::vector<Found>& found, std::string& out) const;
    // The answer array of the players findNear finds, in its order.
    void renderNear(const Point& centre, const Reach& reach, const PlayerEntry* pFirst, std::string& out,
                    std::vector<Found>& found);

    // The sizes of the latest answers, readable without the lock, so the next answer's
    // buffer can be allocated before the lock is taken.
    std::size_t answerSizeHint() const { return _answerSizeHint.load(std::memory_order_relaxed); }
    std::size_t nearSizeHint() const { return _nearSizeHint.load(std::memory_order_relaxed); }

    // Every player's sighting, densely, so that a reader takes the whole world under the
    // lock in a few pointers instead of walking the map's nodes.
    const Roster& roster() const { return _roster; }
    // Gives the reader the roster as it stands, to read after the lock with a TextHold.
    void shareRoster(Roster::View& into) { _roster.share(into); }
    // A reader about to take text references under the lock: the era that keeps them
    // alive until it lets go. pSpare, allocated before the lock, starts a new era when
    // texts were retired since the last one began; pDrop takes the table's hold on the
    // old era, to be let go after the lock, where freeing its texts costs no one.
    TextHold holdTexts(std::shared_ptr<ReadEra>& pSpare, std::shared_ptr<ReadEra>& pDrop);
    // The sighting of a player as the table holds it now.
    Sighting sightingOf(const PlayerEntry& player) const { return _roster[player.second.place]; }

    const Map& players() const { return _players; }
    // Empty until useIndex.
    const SpatialIndex& index() const { return _index; }
    std::size_t size() const { return _players.size(); }
    // The bytes of every player's answer text.
    std::size_t textBytes() const { return _textBytes; }
    bool contains(const std::string& name) const { return _players.count(name) != 0; }
    // The player silent longest, or null.
    const PlayerEntry* oldest() const { return _pOldest; }

private:
    void erase(PlayerEntry* pPlayer);
    // The answer's players, in the order kept.
    void renderInOrder(std::string& out) const;
    // The answer's players in the map's own order, walking its nodes; keeps that order.
    void renderByMap(std::string& out) const;
    // A text no longer the table's: parked while a reader may still read it, and otherwise
    // left to the caller, which frees it after the lock.
    void retire(std::string& text);
    void sight(PlayerEntry* pPlayer);
    // Grows the owners' list and the current era's retired texts ahead of need, so that
    // what changes the table afterwards allocates nothing there.
    void makeRoom();
    void unlink(PlayerEntry* pPlayer);
    // Into the expiry list by its lastUpdate; at the newest end unless the clock went back.
    void link(PlayerEntry* pPlayer);

    const std::chrono::milliseconds _forgetAfter;
    Map _players;
    SpatialIndex _index;
    bool _indexed = false;
    PlayerEntry* _pOldest = nullptr;
    PlayerEntry* _pNewest = nullptr;
    std::size_t _textBytes = 0;
    Roster _roster;
    std::vector<PlayerEntry*> _rosterOwners; // whose each sighting is, for the swap on erase
    // The roster's places in the order the map lists its players, which the whole answer
    // follows: walking the map waits on a pointer per player, this array does not. Only an
    // insert or an erase changes that order; the next whole answer then lists them again.
    mutable std::vector<Poco::UInt32> _answerOrder;
    mutable bool _answerOrderKept = false;
    std::shared_ptr<ReadEra> _pEra;
    // Readers holding texts: raised under the lock, lowered after their last look at a text.
    std::atomic<std::size_t> _readers{0};
    ForgetListener* _pListener = nullptr;
    mutable std::atomic<std::size_t> _answerSizeHint{0};
    mutable std::atomic<std::size_t> _nearSizeHint{0};
};

// The table as the JSON library's own array.
Poco::JSON::Array playersToJson(const PlayerTable& players);
