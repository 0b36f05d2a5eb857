#pragma once

#include "FailureLog.h"
#include "common/AddressKey.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

// Every connection that waits on its client (a header or body still coming, an answer
// taken slowly, a drain before the close, a kept connection between requests, a request
// waiting for an event), across all serving threads. It keeps two bounds:
// - a count, with half of it for one client address: a newcomer takes the place of the
//   oldest waiting connection of the address holding the most places (its own oldest
//   when it has its half);
// - one memory budget for the bytes waiting connections hold (headers and bodies being
//   read, answers not yet taken): past it, the connections that held the most for the
//   longest are closed, the address holding the most first.
// A connection served at once never enters, so a bot whose report arrives whole is never
// refused or delayed for anyone here.
class WaitingRoom
{
public:
    using Clock = std::chrono::steady_clock;
    // Closes a connection on its own thread; called with no lock held.
    using Closer = std::function<void()>;

    // sharePercent of the places may be one address's; failures are said at most once
    // each logEvery.
    WaitingRoom(std::size_t places, std::size_t budgetBytes, std::size_t sharePercent,
                std::chrono::milliseconds logEvery);
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    struct Entry;

    // One waiting connection's place, given back when destroyed.
    class Place
    {
    public:
        Place(WaitingRoom& room, std::list<Entry>::iterator at) : _room(room), _at(at) {}
        ~Place() { _room.leave(_at); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // The bytes this connection holds now. False when the budget needs them back:
        // the caller closes the connection.
        bool hold(std::size_t bytes)
        {
            // Unchanged, as for most of a stream's pieces: nothing to count, and no victim
            // to choose. A place the room closed meanwhile is told so here too, should its
            // closer have been lost (a post that ran out of memory).
            if (bytes == _held && !_at->leaving.load(std::memory_order_acquire))
                return true;
            _held = bytes;
            return _room.hold(_at, bytes);
        }

    private:
        WaitingRoom& _room;
        std::list<Entry>::iterator _at;
        std::size_t _held = std::size_t(-1); // as last counted
    };

    // A place for a connection that has to wait; when they are all taken, the oldest
    // place of the address holding the most is closed to make one. Null when none can be made.
    std::unique_ptr<Place> enter(const AddressKey& address, Closer close);

    // Out of descriptors: the oldest place of the address holding the most makes room.
    // False when none waits.
    bool closeOldest();

    std::size_t budget() const { return _budget; }

    struct Snapshot
    {
        std::size_t waiting = 0;
        std::size_t heldBytes = 0;
        std::size_t peakBytes = 0; // the most held since the last snapshot that reset it
        std::uint64_t closedForPlace = 0;
        std::uint64_t closedForMemory = 0;
    };
    Snapshot snapshot(bool resetPeak = false);

    struct Entry
    {
        AddressKey address;
        Clock::time_point since;
        std::size_t bytes = 0;
        Closer close;
        // Closed to make room; its connection has yet to go. Set under the room's lock, read
        // without it by the place's own thread.
        std::atomic<bool> leaving{false};
        std::list<Entry*>::iterator inAddress;
        std::list<Entry>::iterator self;
    };

private:
    struct Client
    {
        std::size_t count = 0;
        std::size_t bytes = 0;
        std::list<Entry*> entries; // oldest first
    };
    using Clients = std::unordered_map<AddressKey, Client, AddressKeyHash>;

    void leave(std::list<Entry>::iterator at);
    bool hold(std::list<Entry>::iterator at, std::size_t bytes);
    // Takes the entry out of the counts and queues its close; runs under the lock.
    void evict(Entry& entry, std::vector<Closer>& closes);
    Entry* heaviest(Clock::time_point now);
    // Under the lock: the oldest place of the address holding the most.
    Entry* crowdedOldest();

    const std::size_t _places;
    const std::size_t _budget;
    const std::size_t _share; // places one address may hold
    std::mutex _mutex;
    std::list<Entry> _entries; // waiting, oldest first
    std::list<Entry> _leaving; // closed to make room, until their connections go
    Clients _clients;
    std::size_t _waiting = 0;
    std::size_t _bytes = 0;
    std::size_t _peak = 0;
    std::uint64_t _closedForPlace = 0;
    std::uint64_t _closedForMemory = 0;
    FailureLog _placeLog;
    FailureLog _memoryLog;
};
