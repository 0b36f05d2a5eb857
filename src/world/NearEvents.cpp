#include "NearEvents.h"

#include "Report.h"

#include <algorithm>

namespace
{

Point positionOf(const PlayerEntry* pPlayer)
{
    return {pPlayer->second.x, pPlayer->second.y, pPlayer->second.z};
}

DistanceSquared squared(Poco::UInt64 length)
{
    return DistanceSquared(length) * length;
}

} // namespace

void NearEvents::subscribe(PlayerTable& table, const std::string& name, Poco::UInt32 radius,
                           StreamPtr pStream)
{
    if (watches() >= _pruneAt)
    {
        prune();
        _pruneAt = std::max<std::size_t>(64, 2 * watches());
    }
    table.useIndex();
    std::unique_ptr<Watcher>& pWatcher = _byName[name];
    if (!pWatcher)
    {
        pWatcher = std::make_unique<Watcher>();
        pWatcher->name = name;
        const auto it = table.players().find(name);
        if (it != table.players().end())
        {
            pWatcher->pPlayer = &*it;
            _byPlayer[pWatcher->pPlayer] = pWatcher.get();
        }
    }
    auto pWatch = std::make_unique<Watch>();
    pWatch->pStream = std::move(pStream);
    pWatch->radius = radius;
    pWatch->inner = squared(radius);
    pWatch->outer = squared(Poco::UInt64(radius) + radius / 10);
    pWatch->pWatcher = pWatcher.get();
    Watch& watch = *pWatch;
    pWatcher->watches.push_back(std::move(pWatch));
    _widest = std::max(_widest, radius);
    _watches.fetch_add(1, std::memory_order_relaxed);

    if (const PlayerEntry* pSelf = pWatcher->pPlayer)
    {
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
    if (_byName.empty())
        return;
    auto byPlayer = _byPlayer.find(pPlayer);
    if (byPlayer == _byPlayer.end())
    {
        // A watcher's first report since it subscribed or was forgotten.
        const auto byName = _byName.find(pPlayer->first);
        if (byName != _byName.end())
        {
            byName->second->pPlayer = pPlayer;
            byPlayer = _byPlayer.emplace(pPlayer, byName->second.get()).first;
        }
    }
    if (byPlayer != _byPlayer.end())
        lookAround(table, *byPlayer->second);
    seenBy(table, pPlayer);
}

void NearEvents::lookAround(const PlayerTable& table, Watcher& watcher)
{
    const PlayerEntry* pSelf = watcher.pPlayer;
    const Point you = positionOf(pSelf);
    std::vector<const PlayerEntry*> gone;
    for (std::size_t i = 0; i < watcher.watches.size();)
    {
        Watch& watch = *watcher.watches[i];
        if (!watch.pStream->open())
        {
            remove(watcher, i);
            continue;
        }
        ++i;
        gone.clear();
        for (const PlayerEntry* pOther : watch.inside)
        {
            if (distanceSquared(positionOf(pOther), you) > watch.outer)
                gone.push_back(pOther);
        }
        for (const PlayerEntry* pOther : gone)
            leave(watch, pOther);
        table.index().forWithin(you, watch.radius,
                                [&](const SpatialIndex::Entry& entry, DistanceSquared)
                                {
                                    if (entry.pPlayer != pSelf && !watch.has(entry.pPlayer))
                                        enter(watch, entry.pPlayer, you);
                                });
    }
}

void NearEvents::seenBy(const PlayerTable& table, const PlayerEntry* pPlayer)
{
    const Point at = positionOf(pPlayer);
    const auto seen = _seenBy.find(pPlayer);
    if (seen != _seenBy.end())
    {
        // Gathered first: a leave takes the watch out of this list.
        std::vector<Watch*> leaving;
        for (Watch* pWatch : seen->second)
        {
            if (distanceSquared(positionOf(pWatch->pWatcher->pPlayer), at) > pWatch->outer)
                leaving.push_back(pWatch);
        }
        for (Watch* pWatch : leaving)
            leave(*pWatch, pPlayer);
    }
    // The watchers within the widest radius of it, each by its own radius.
    table.index().forWithin(at, _widest,
                            [&](const SpatialIndex::Entry& entry, DistanceSquared distance)
                            {
                                if (entry.pPlayer == pPlayer)
                                    return;
                                const auto watcher = _byPlayer.find(entry.pPlayer);
                                if (watcher == _byPlayer.end())
                                    return;
                                for (const auto& pWatch : watcher->second->watches)
                                {
                                    if (distance <= pWatch->inner && !pWatch->has(pPlayer))
                                        enter(*pWatch, pPlayer, entry.at);
                                }
                            });
}

void NearEvents::forgetting(const PlayerEntry* pPlayer)
{
    if (_byName.empty())
        return;
    const auto seen = _seenBy.find(pPlayer);
    if (seen != _seenBy.end())
    {
        const std::vector<Watch*> watches = seen->second;
        for (Watch* pWatch : watches)
            leave(*pWatch, pPlayer);
    }
    const auto byPlayer = _byPlayer.find(pPlayer);
    if (byPlayer == _byPlayer.end())
        return;
    // A watcher forgotten is near no one: everyone inside leaves, until it reports again.
    Watcher& watcher = *byPlayer->second;
    for (const auto& pWatch : watcher.watches)
    {
        const std::vector<const PlayerEntry*> inside = pWatch->inside;
        for (const PlayerEntry* pOther : inside)
            leave(*pWatch, pOther);
    }
    watcher.pPlayer = nullptr;
    _byPlayer.erase(byPlayer);
}

void NearEvents::enter(Watch& watch, const PlayerEntry* pOther, const Point& you)
{
    watch.inside.push_back(pOther);
    _seenBy[pOther].push_back(&watch);
    _queue.add(enterEvent(writtenName(pOther->second.text), positionOf(pOther), you), watch.pStream);
}

void NearEvents::leave(Watch& watch, const PlayerEntry* pOther)
{
    const auto at = std::find(watch.inside.begin(), watch.inside.end(), pOther);
    *at = watch.inside.back();
    watch.inside.pop_back();
    const auto seen = _seenBy.find(pOther);
    if (seen != _seenBy.end())
    {
        std::vector<Watch*>& watches = seen->second;
        watches.erase(std::find(watches.begin(), watches.end(), &watch));
        if (watches.empty())
            _seenBy.erase(seen);
    }
    _queue.add(leaveEvent(writtenName(pOther->second.text)), watch.pStream);
}

void NearEvents::remove(Watcher& watcher, std::size_t index)
{
    Watch& watch = *watcher.watches[index];
    for (const PlayerEntry* pOther : watch.inside)
    {
        const auto seen = _seenBy.find(pOther);
        std::vector<Watch*>& watches = seen->second;
        watches.erase(std::find(watches.begin(), watches.end(), &watch));
        if (watches.empty())
            _seenBy.erase(seen);
    }
    watcher.watches.erase(watcher.watches.begin() + static_cast<std::ptrdiff_t>(index));
    _watches.fetch_sub(1, std::memory_order_relaxed);
}

void NearEvents::prune()
{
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
        if (watcher.pPlayer)
            _byPlayer.erase(watcher.pPlayer);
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
