#pragma once

#include "Near.h"
#include "PlayerRecord.h"

#include <Poco/Types.h>
#include <array>
#include <memory>
#include <vector>

// What a reader needs of a player: where its answer text lies (kept alive by a TextHold),
// its position and its last report.
struct Sighting
{
    const char* pText = nullptr;
    PlayerClock::time_point lastUpdate;
    Poco::UInt32 textSize = 0;
    Point at;
};

// Every player's sighting, densely, in chunks that readers share: a reader takes the
// chunks as they stand, a pointer each, under the world's lock, and reads them after it.
// The table copies a chunk a reader may hold before it writes to it, so what a reader took
// never changes. A world no one reads never copies a chunk.
//
// Copying the sightings themselves under the lock cost a read of 100,000 players a 3.2 MB
// copy (about a millisecond), and the reports stood still meanwhile; taking the chunks costs
// a hundred pointers, and the copies are spread over the reports, a few microseconds each.
class Roster
{
public:
    static constexpr unsigned SHIFT = 10;
    static constexpr std::size_t CHUNK = std::size_t(1) << SHIFT; // 32 kB of sightings

    struct Chunk
    {
        std::array<Sighting, CHUNK> sightings;
    };

    // The roster as it stood when a reader took it; held outside the lock.
    class View
    {
    public:
        std::size_t size() const { return _size; }
        const Sighting& operator[](std::size_t place) const
        {
            return _chunks[place >> SHIFT]->sightings[place & (CHUNK - 1)];
        }
        // Lets go of the chunks, keeping the room for the next read.
        void clear()
        {
            _chunks.clear();
            _size = 0;
        }
        // Room for a roster of this many players, so that taking it allocates nothing.
        void reserve(std::size_t players) { _chunks.reserve((players >> SHIFT) + 1); }

    private:
        friend class Roster;
        std::vector<std::shared_ptr<const Chunk>> _chunks;
        std::size_t _size = 0;
    };

    Roster() = default;
    Roster(const Roster&) = delete;
    Roster& operator=(const Roster&) = delete;

    std::size_t size() const { return _size; }
    const Sighting& operator[](std::size_t place) const
    {
        return _chunks[place >> SHIFT]->sightings[place & (CHUNK - 1)];
    }

    // Before a change, so that the change itself allocates nothing and running out of memory
    // leaves the roster as it was: the chunk of place made the roster's own, and for
    // prepareAppend the room for one more.
    void prepareWrite(std::size_t place);
    void prepareAppend();

    // After prepareWrite(place).
    Sighting& write(std::size_t place) { return _chunks[place >> SHIFT]->sightings[place & (CHUNK - 1)]; }
    // After prepareAppend(): a new last place, to be written.
    void append() { ++_size; }
    // After prepareWrite(size() - 1).
    void removeLast() { --_size; }

    // Gives the reader the chunks as they stand; from now on they are the reader's to read,
    // and the roster copies any before it writes to it. Allocates nothing when into has room.
    void share(View& into);

private:
    std::vector<std::shared_ptr<Chunk>> _chunks;
    // The roster's generation when each chunk was made: older ones may be held by a reader.
    // Kept apart from the chunks, so a report's look at it stays in the cache.
    std::vector<Poco::UInt64> _born;
    std::size_t _size = 0;
    // Raised by every share: chunks made before it are no longer written in place.
    Poco::UInt64 _generation = 0;
};
