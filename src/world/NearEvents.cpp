/*
 * Decides which players enter or leave each stream's watch around a named player, and queues the
 * events for flush to push after the lock. Each report runs one spatial search into _hits and
 * stamps found slots with a new epoch and their distance. lookAround and seenBy both read those
 * hits, so the search comes first. A NearSlot, reached from the player's record, links a player to
 * its watcher and to the watches that have it inside; slots are pooled and given back once neither
 * holds. Epochs serve as per-report marks that never need clearing.
 */
#include "NearEvents.h"

#include "Report.h"

#include <algorithm>

namespace
{

Point positionOf(const PlayerEntry* pPlayer)
{
    return {pPlayer->second.x, pPlayer->second.y, pPlayer->second.z};
}

// A length can reach about 4.7e9, and its square, about 2.2e19, passes 2^64, so the product is
// taken in 128 bits.
DistanceSquared squared(Poco::UInt64 length)
{
    return DistanceSquared(length) * length;
}

} // namespace

// Records keep a pointer to their slot; clearing it keeps the surviving records from pointing into
// slots freed here.
NearEvents::~NearEvents()
{
    for (const auto& pSlot : _slots)
    {
        if (pSlot->pPlayer)
            pSlot->pPlayer->second.pNear = nullptr;
    }
}

NearSlot* NearEvents::slotOf(const PlayerEntry* pPlayer)
{
    if (pPlayer->second.pNear)
        return pPlayer->second.pNear;
    NearSlot* pSlot;
    if (_spare.empty())
    {
        pSlot = _slots.emplace_back(std::make_unique<NearSlot>()).get();
    }
    else
    {
        pSlot = _spare.back();
        _spare.pop_back();
    }
    pSlot->pPlayer = pPlayer;
    pPlayer->second.pNear = pSlot;
    return pSlot;
}

void NearEvents::summarize(Watcher& watcher)
{
    NearSlot* pSlot = watcher.pSlot;
    if (!pSlot)
        return;
    // reach is the widest inner radius squared, so a hit beyond it can skip all of this watcher's
    // watches. A watcher without a slot is summarized once it gets one.
    pSlot->watches = watcher.watches.size();
    pSlot->reach = 0;
    for (const auto& pWatch : watcher.watches)
        pSlot->reach = std::max(pSlot->reach, pWatch->inner);
}

void NearEvents::release(NearSlot* pSlot)
{
    // The slot is still in use while its player is a watcher or is inside any watch.
    if (pSlot->pWatcher || !pSlot->seenBy.empty())
        return;
    pSlot->pPlayer->second.pNear = nullptr;
    pSlot->pPlayer = nullptr;
    // Taken again in this very report, it must not pass for its former player.
    pSlot->mark = 0;
    pSlot->found = 0;
    pSlot->counted = 0;
    _spare.push_back(pSlot);
}

void NearEvents::subscribe(PlayerTable& table, const std::string& name, Poco::UInt32 radius,
                           StreamPtr pStream)
{
    // Its end may have been counted and pruned already: a watch of it would stay counted.
    if (!pStream->open())
        return;
    // As with the message streams, a prune runs at 64 watches; if 50 are left, the next one comes
    // at 100.
    if (watches() >= _pruneAt)
    {
        prune();
        _pruneAt = std::max<std::size_t>(64, 2 * watches());
    }
    // This runs before anything here changes, so a throw while building the index leaves the
    // events as they were.
    table.useIndex();
    std::unique_ptr<Watcher>& pWatcher = _byName[name];
    if (!pWatcher)
    {
        pWatcher = std::make_unique<Watcher>();
        pWatcher->name = name;
        const auto it = table.players().find(name);
        if (it != table.players().end())
        {
            pWatcher->pSlot = slotOf(&*it);
            pWatcher->pSlot->pWatcher = pWatcher.get();
        }
        else
        {
            // The table does not know the name yet; a later report under that name places the
            // watcher.
            ++_unplaced;
        }
    }
    auto pWatch = std::make_unique<Watch>();
    pWatch->pStream = std::move(pStream);
    pWatch->radius = radius;
    pWatch->inner = squared(radius);
    // With radius 100, inner is 10000 and outer is 110 squared, 12100. Below radius 10 the tenth
    // rounds to 0, and outer equals inner.
    pWatch->outer = squared(Poco::UInt64(radius) + radius / 10);
    pWatch->pWatcher = pWatcher.get();
    Watch& watch = *pWatch;
    pWatcher->watches.push_back(std::move(pWatch));
    summarize(*pWatcher);
    _widest = std::max(_widest, radius);
    _watches.fetch_add(1, std::memory_order_relaxed);

    if (pWatcher->pSlot)
    {
        const PlayerEntry* pSelf = pWatcher->pSlot->pPlayer;
        const Point you = positionOf(pSelf);
        table.index().forWithin(you, radius,
                                [&](const SpatialIndex::Entry& entry, DistanceSquared)
                                {
                                    if (entry.pPlayer != pSelf)
                                        enter(watch, entry.pPlayer, you);
                                });
    }
}

void NearEvents::reported(const PlayerTable& table, const PlayerEntry* pPlayer)
{
    const std::size_t ended = _pEnded->load(std::memory_order_relaxed);
    // With 160 watches, 10 ended streams start a prune, since 10 * 16 = 160.
    if (ended > 0 && ended * 16 >= watches())
        prune();
    if (_byName.empty())
        return;
    NearSlot* pSlot = pPlayer->second.pNear;
    // A record with no slot, or whose slot only marks it as inside others' watches, may still
    // belong to an unplaced watcher.
    if ((!pSlot || !pSlot->pWatcher) && _unplaced > 0)
    {
        // A watcher's first report since it subscribed or was forgotten.
        const auto byName = _byName.find(pPlayer->first);
        if (byName != _byName.end())
        {
            pSlot = slotOf(pPlayer);
            pSlot->pWatcher = byName->second.get();
            byName->second->pSlot = pSlot;
            summarize(*byName->second);
            --_unplaced;
        }
    }
    // One search serves both the reporter's own watches and those of the watchers near it.
    search(table, positionOf(pPlayer));
    if (pSlot && pSlot->pWatcher)
        lookAround(*pSlot->pWatcher);
    seenBy(pPlayer);
}

void NearEvents::search(const PlayerTable& table, const Point& at)
{
    // Every watch's outer radius at most: what any watch keeps or takes in is among the hits.
    const Poco::UInt64 widest = Poco::UInt64(_widest) + _widest / 10;
    _hits.clear();
    // The index takes a 32-bit radius, so a wider outer reach is cut to the top of the range,
    // which within makes up for.
    table.index().collectWithin(at, static_cast<Poco::UInt32>(std::min<Poco::UInt64>(widest, 0xFFFFFFFFu)),
                                _hits);
    // A fresh epoch, so slots found by an earlier search do not count as found now.
    _found = ++_epoch;
    for (const SpatialIndex::Hit& hit : _hits)
    {
        if (NearSlot* pSlot = hit.pEntry->pPlayer->second.pNear)
        {
            pSlot->found = _found;
            pSlot->distance = hit.distance;
        }
    }
}

bool NearEvents::within(const NearSlot& slot, const Point& at, DistanceSquared reach) const
{
    // Not found: beyond the search, unless a radius near the top of the range cut it short.
    if (slot.found == _found)
        return slot.distance <= reach;
    return distanceSquared(positionOf(slot.pPlayer), at) <= reach;
}

void NearEvents::lookAround(Watcher& watcher)
{
    const PlayerEntry* pSelf = watcher.pSlot->pPlayer;
    const Point you = positionOf(pSelf);
    for (std::size_t i = 0; i < watcher.watches.size();)
    {
        Watch& watch = *watcher.watches[i];
        if (!watch.pStream->open())
        {
            // i stays put, because the next watch moves into this place.
            remove(watcher, i);
            continue;
        }
        ++i;
        _gone.clear();
        // The players to drop are gathered first because leave reorders inside. Every player
        // inside has a slot, taken when it entered.
        for (const PlayerEntry* pOther : watch.inside)
        {
            if (!within(*pOther->second.pNear, you, watch.outer))
                _gone.push_back(pOther);
        }
        for (const PlayerEntry* pOther : _gone)
            leave(watch, pOther);
        // Those still inside are marked, so a hit is known inside without a search.
        const Poco::UInt64 epoch = ++_epoch;
        for (const PlayerEntry* pOther : watch.inside)
            pOther->second.pNear->mark = epoch;
        for (const SpatialIndex::Hit& hit : _hits)
        {
            // Enters use the inner radius and leaves use the outer, so a player between the two
            // keeps whatever state it had.
            if (hit.distance > watch.inner)
                continue;
            const PlayerEntry* pOther = hit.pEntry->pPlayer;
            const NearSlot* pSlot = pOther->second.pNear;
            if (pOther != pSelf && !(pSlot && pSlot->mark == epoch))
                enter(watch, pOther, you);
        }
    }
}

void NearEvents::seenBy(const PlayerEntry* pPlayer)
{
    const Point at = positionOf(pPlayer);
    // The watches that keep it inside are marked, so a watch is known to have it without a search.
    const Poco::UInt64 epoch = ++_epoch;
    if (const NearSlot* pSlot = pPlayer->second.pNear)
    {
        // Gathered first: a leave takes the watch out of this list, and may give the slot back.
        _leaving.clear();
        for (Watch* pWatch : pSlot->seenBy)
        {
            // A watch has anyone inside only while its watcher is placed, because forgetting
            // empties every watch before unplacing it; so pSlot is set here.
            NearSlot& watcher = *pWatch->pWatcher->pSlot;
            if (within(watcher, at, pWatch->outer))
            {
                pWatch->mark = epoch;
                if (watcher.counted != epoch)
                {
                    watcher.counted = epoch;
                    watcher.having = 0;
                }
                ++watcher.having;
            }
            else
                _leaving.push_back(pWatch);
        }
        for (Watch* pWatch : _leaving)
            leave(*pWatch, pPlayer);
    }
    // The watchers near it, each watch by its own radius.
    for (const SpatialIndex::Hit& hit : _hits)
    {
        const PlayerEntry* pOther = hit.pEntry->pPlayer;
        const NearSlot* pSlot = pOther->second.pNear;
        if (!pSlot || !pSlot->pWatcher || pOther == pPlayer)
            continue;
        // None of its watches reaches so far, or all have it inside: they are not read.
        if (hit.distance > pSlot->reach || (pSlot->counted == epoch && pSlot->having == pSlot->watches))
            continue;
        // Example: watches of radius 10 and 50 give a reach of 2500. A reporter at distance 30,
        // squared 900, is read, and only the radius 50 watch can take it in.
        for (const auto& pWatch : pSlot->pWatcher->watches)
        {
            if (hit.distance <= pWatch->inner && pWatch->mark != epoch)
                enter(*pWatch, pPlayer, hit.pEntry->at);
        }
    }
}

void NearEvents::forgetting(const PlayerEntry* pPlayer)
{
    if (_byName.empty() || !pPlayer->second.pNear)
        return;
    // A copy, because each leave takes the watch out of seenBy.
    const std::vector<Watch*> watches = pPlayer->second.pNear->seenBy;
    for (Watch* pWatch : watches)
        leave(*pWatch, pPlayer);
    // The last leave gives back the slot of a player no one watches by name.
    NearSlot* pSlot = pPlayer->second.pNear;
    if (!pSlot)
        return;
    // A watcher forgotten is near no one: everyone inside leaves, until it reports again.
    Watcher& watcher = *pSlot->pWatcher;
    for (const auto& pWatch : watcher.watches)
    {
        const std::vector<const PlayerEntry*> inside = pWatch->inside;
        for (const PlayerEntry* pOther : inside)
            leave(*pWatch, pOther);
    }
    watcher.pSlot = nullptr;
    // Unplaced again: the player's next report looks its name up and gives it a slot.
    ++_unplaced;
    pSlot->pWatcher = nullptr;
    release(pSlot);
}

void NearEvents::enter(Watch& watch, const PlayerEntry* pOther, const Point& you)
{
    // Linked both ways: the watch lists the player, and the player's slot, made if needed, lists
    // the watch.
    watch.inside.push_back(pOther);
    slotOf(pOther)->seenBy.push_back(&watch);
    _queue.add(enterEvent(writtenName(pOther->second.text), positionOf(pOther), you), watch.pStream);
}

void NearEvents::leave(Watch& watch, const PlayerEntry* pOther)
{
    // The player must be inside. The last player fills the gap, so inside keeps no order.
    const auto at = std::find(watch.inside.begin(), watch.inside.end(), pOther);
    *at = watch.inside.back();
    watch.inside.pop_back();
    if (NearSlot* pSlot = pOther->second.pNear)
    {
        std::vector<Watch*>& watches = pSlot->seenBy;
        watches.erase(std::find(watches.begin(), watches.end(), &watch));
        // This may give the slot back, clearing the record's pNear once nothing holds it.
        release(pSlot);
    }
    _queue.add(leaveEvent(writtenName(pOther->second.text)), watch.pStream);
}

void NearEvents::remove(Watcher& watcher, std::size_t index)
{
    // The stream has ended, so the players inside get no leave events. Only their slots forget the
    // watch, before the erase destroys it.
    Watch& watch = *watcher.watches[index];
    for (const PlayerEntry* pOther : watch.inside)
    {
        NearSlot* pSlot = pOther->second.pNear;
        std::vector<Watch*>& watches = pSlot->seenBy;
        watches.erase(std::find(watches.begin(), watches.end(), &watch));
        release(pSlot);
    }
    watcher.watches.erase(watcher.watches.begin() + static_cast<std::ptrdiff_t>(index));
    summarize(watcher);
    _watches.fetch_sub(1, std::memory_order_relaxed);
}

void NearEvents::prune()
{
    // Acquire pairs with the release in endNotice, so every stream that counted itself is seen
    // closed below.
    _pEnded->exchange(0, std::memory_order_acquire);
    for (auto it = _byName.begin(); it != _byName.end();)
    {
        Watcher& watcher = *it->second;
        for (std::size_t i = 0; i < watcher.watches.size();)
        {
            if (watcher.watches[i]->pStream->open())
                ++i;
            else
                remove(watcher, i);
        }
        if (!watcher.watches.empty())
        {
            ++it;
            continue;
        }
        // A watcher with no watches left is dropped; its slot stays while other watches still have
        // its player inside.
        if (NearSlot* pSlot = watcher.pSlot)
        {
            pSlot->pWatcher = nullptr;
            release(pSlot);
        }
        else
        {
            --_unplaced;
        }
        it = _byName.erase(it);
    }
    recountWidest();
}

void NearEvents::recountWidest()
{
    _widest = 0;
    for (const auto& named : _byName)
    {
        for (const auto& pWatch : named.second->watches)
            _widest = std::max(_widest, pWatch->radius);
    }
}
