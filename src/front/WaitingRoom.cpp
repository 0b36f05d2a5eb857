/*
 * Keeps the waiting connections' places and byte counts under one mutex. enter admits a
 * connection, evicting another when needed; hold updates its bytes and evicts against the budget;
 * a Place's destructor calls leave. An evicted entry is spliced, not copied, from _entries to
 * _leaving, so its Place's iterator stays valid until leave erases it. Per-address Client records
 * list their entries oldest first and are erased when their count reaches zero. Closers of evicted
 * connections are gathered under the lock and run only after it is released.
 */
#include "WaitingRoom.h"

#include <string>
#include <vector>

namespace
{

// Runs outside the lock, so no closer runs while the room's mutex is held.
void runAll(std::vector<WaitingRoom::Closer>& closes)
{
    for (WaitingRoom::Closer& close : closes)
        close();
}

} // namespace

// _share rounds up and is at least 1: 1000 places at 50 gives (50000+99)/100 = 500, and 3 places
// at 50 gives 2.
WaitingRoom::WaitingRoom(std::size_t places, std::size_t budgetBytes, std::size_t sharePercent,
                         std::chrono::milliseconds logEvery)
    : _places(places), _budget(budgetBytes),
      _share(std::max<std::size_t>(1, (places * sharePercent + 99) / 100)),
      _placeLog("Connections waiting for their clients are at the limit; closing the oldest", logEvery),
      _memoryLog("Connections hold more memory than the budget; closing the heaviest", logEvery)
{
}

std::unique_ptr<WaitingRoom::Place> WaitingRoom::enter(const AddressKey& address, Closer close)
{
    std::vector<Closer> closes;
    std::unique_ptr<Place> pPlace;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        Entry* pVictim = nullptr;
        const auto known = _clients.find(address);
        // An address at its share gives up its own oldest place even when the room has space; only
        // otherwise does a full room take from the most crowded address.
        if (known != _clients.end() && known->second.count >= _share)
            pVictim = known->second.entries.front();
        else if (_waiting >= _places)
            pVictim = crowdedOldest();
        if (pVictim)
        {
            ++_closedForPlace;
            _placeLog.say(std::to_string(_places) + " places");
            evict(*pVictim, closes);
        }
        // Looked up after the eviction, which may have forgotten this very address.
        Client& client = _clients[address];
        // With zero places no victim is ever found, and the connection is refused here.
        if (_waiting < _places && client.count < _share)
        {
            const auto at = _entries.emplace(_entries.end());
            at->address = address;
            at->since = Clock::now();
            at->close = std::move(close);
            at->inAddress = client.entries.insert(client.entries.end(), &*at);
            at->self = at;
            ++client.count;
            ++_waiting;
            pPlace = std::make_unique<Place>(*this, at);
        }
        else if (client.count == 0)
        {
            // The operator[] above created this record; without the erase it would stay in the map
            // with a count of zero.
            _clients.erase(address);
        }
    }
    runAll(closes);
    return pPlace;
}

bool WaitingRoom::closeOldest()
{
    std::vector<Closer> closes;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        Entry* pVictim = crowdedOldest();
        if (!pVictim)
            return false;
        ++_closedForPlace;
        evict(*pVictim, closes);
    }
    runAll(closes);
    return true;
}

void WaitingRoom::leave(std::list<Entry>::iterator at)
{
    std::vector<Closer> none;
    std::lock_guard<std::mutex> lock(_mutex);
    // Already evicted: its counts are gone and its closer was taken, so only the entry itself is
    // freed.
    if (at->leaving)
    {
        _leaving.erase(at);
        return;
    }
    // The connection is already going, so its closer, collected into none, is dropped instead of
    // run; evict moves the entry into _leaving, where at still points at it.
    evict(*at, none);
    _leaving.erase(at);
}

void WaitingRoom::evict(Entry& entry, std::vector<Closer>& closes)
{
    const auto found = _clients.find(entry.address);
    Client& client = found->second;
    client.entries.erase(entry.inAddress);
    --client.count;
    client.bytes -= entry.bytes;
    if (client.count == 0)
        _clients.erase(found);
    --_waiting;
    _bytes -= entry.bytes;
    entry.bytes = 0;
    // Release pairs with the acquire in Place::hold, which reads the flag without the lock.
    entry.leaving.store(true, std::memory_order_release);
    if (entry.close)
        closes.push_back(std::move(entry.close));
    // Its Place still points at it: it moves, unchanged, to the list of those leaving.
    _leaving.splice(_leaving.end(), _entries, entry.self);
}

bool WaitingRoom::hold(std::list<Entry>::iterator at, std::size_t bytes)
{
    std::vector<Closer> closes;
    bool kept = true;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (at->leaving)
            return false;
        Client& client = _clients.find(at->address)->second;
        // Counts move by the difference: 1000 held in all, with this entry going from 100 to 300,
        // gives 1200.
        client.bytes = client.bytes - at->bytes + bytes;
        _bytes = _bytes - at->bytes + bytes;
        at->bytes = bytes;
        if (_bytes > _peak)
            _peak = _bytes;
        const Clock::time_point now = Clock::now();
        // May evict several connections, the caller among them; it stops when no entry holds any
        // bytes.
        while (_bytes > _budget)
        {
            Entry* pVictim = heaviest(now);
            if (!pVictim)
                break;
            ++_closedForMemory;
            _memoryLog.say(std::to_string(_budget) + " bytes");
            if (pVictim == &*at)
            {
                // The caller closes itself; nobody else is to be told.
                pVictim->close = nullptr;
                kept = false;
            }
            evict(*pVictim, closes);
        }
    }
    runAll(closes);
    return kept;
}

WaitingRoom::Entry* WaitingRoom::crowdedOldest()
{
    // The address holding the most places gives one, so that a client churning from a few
    // addresses cannot close everyone else's waits; the oldest address wins a tie.
    const Client* pClient = nullptr;
    for (const auto& [address, client] : _clients)
    {
        if (client.count == 0)
            continue;
        if (!pClient || client.count > pClient->count ||
            (client.count == pClient->count &&
             client.entries.front()->since < pClient->entries.front()->since))
            pClient = &client;
    }
    return pClient ? pClient->entries.front() : nullptr;
}

WaitingRoom::Entry* WaitingRoom::heaviest(Clock::time_point now)
{
    // The address holding the most gives first, so one client cannot crowd out the rest;
    // within it, the connection that has held the most for the longest.
    const Client* pClient = nullptr;
    for (const auto& [address, client] : _clients)
    {
        // Strictly greater, so among equal byte counts the first in the map's iteration order
        // wins.
        if (client.bytes > 0 && (!pClient || client.bytes > pClient->bytes))
            pClient = &client;
    }
    if (!pClient)
        return nullptr;
    Entry* pHeaviest = nullptr;
    double most = -1;
    for (Entry* pEntry : pClient->entries)
    {
        if (pEntry->bytes == 0)
            continue;
        // The added millisecond keeps bytes in the weight while an entry's age is still zero; 4000
        // bytes held 2 s weighs 8004 and 10000 bytes held 0.5 s weighs 5010, so the older one goes
        // first.
        const double seconds = std::chrono::duration<double>(now - pEntry->since).count() + 0.001;
        const double weight = static_cast<double>(pEntry->bytes) * seconds;
        if (weight > most)
        {
            most = weight;
            pHeaviest = pEntry;
        }
    }
    return pHeaviest;
}

WaitingRoom::Snapshot WaitingRoom::snapshot(bool resetPeak)
{
    std::lock_guard<std::mutex> lock(_mutex);
    Snapshot snapshot{_waiting, _bytes, _peak, _closedForPlace, _closedForMemory};
    // The next peak starts from what is held now, so the following snapshot reports the most held
    // since this one.
    if (resetPeak)
        _peak = _bytes;
    return snapshot;
}
