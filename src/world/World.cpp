#include "World.h"

#include <algorithm>
#include <new>
#include <string_view>

namespace
{

using Sighting = PlayerTable::Sighting;

// Each serving thread keeps its own, so a near answer's search and a reader's take of
// the roster allocate nothing under the lock once warm.
thread_local std::vector<PlayerTable::Found> found;
thread_local std::vector<Sighting> sighted;
thread_local Roster::View whole;
// Lets go of the chunks of the roster a read took, once it is done with them.
struct LetGoOfRoster
{
    ~LetGoOfRoster() { whole.clear(); }
};

struct Ranked
{
    DistanceSquared distance;
    const Sighting* pSighting;
};
thread_local std::vector<Ranked> ranked;
// The era a read may start under the lock, made before it.
thread_local std::shared_ptr<ReadEra> spareEra;

std::string_view textOf(const Sighting& sighting)
{
    return {sighting.pText, sighting.textSize};
}

World::PlayerView viewOf(const Sighting& sighting, PlayerClock::time_point now)
{
    return {std::string(writtenName(textOf(sighting))), sighting.at.x, sighting.at.y, sighting.at.z,
            std::chrono::duration<double>(now - sighting.lastUpdate).count()};
}

bool fresh(const Sighting& sighting, PlayerClock::time_point forgottenBefore)
{
    return sighting.lastUpdate >= forgottenBefore;
}

// The sightings within reach of centre and not silent since before forgottenBefore; with a
// limit only that many, the nearest first, equally near ones with the text at pFirst first,
// then by name as the answer writes it: the order the table's own near search gives.
template <typename All>
void rank(const All& all, const Point& centre, const Reach& reach, const char* pFirst,
          PlayerClock::time_point forgottenBefore, std::vector<Ranked>& into)
{
    into.clear();
    const DistanceSquared limit = DistanceSquared(Poco::UInt64(reach.radius) * reach.radius);
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        const Sighting& sighting = all[i];
        const DistanceSquared distance = distanceSquared(sighting.at, centre);
        if (distance <= limit && fresh(sighting, forgottenBefore))
            into.push_back({distance, &sighting});
    }
    if (reach.limit == 0)
        return;
    const auto order = [pFirst](const Ranked& a, const Ranked& b)
    {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        const bool aFirst = a.pSighting->pText == pFirst;
        const bool bFirst = b.pSighting->pText == pFirst;
        if (aFirst != bFirst)
            return aFirst;
        return writtenName(textOf(*a.pSighting)) < writtenName(textOf(*b.pSighting));
    };
    const std::size_t kept = std::min(reach.limit, into.size());
    std::partial_sort(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(kept), into.end(), order);
    into.resize(kept);
}

// The answer array of the given texts, in their order. The texts lie all over the heap:
// those a few players ahead are asked for while one is copied, so their loads overlap.
template <typename Each> void join(std::size_t count, Each&& each, std::string& out)
{
    std::size_t bytes = 4;
    for (std::size_t i = 0; i < count; ++i)
        bytes += each(i).textSize + 2;
    out.clear();
    out.reserve(bytes);
    out += "[\n";
    constexpr std::size_t AHEAD = 8;
    const auto prefetch = [&](std::size_t i)
    {
        const Sighting& sighting = each(i);
        for (Poco::UInt32 line = 0; line < sighting.textSize; line += 64)
            __builtin_prefetch(sighting.pText + line);
    };
    for (std::size_t i = 0; i < std::min(AHEAD, count); ++i)
        prefetch(i);
    for (std::size_t i = 0; i < count; ++i)
    {
        if (i + AHEAD < count)
            prefetch(i + AHEAD);
        if (i > 0)
            out += ",\n";
        out.append(textOf(each(i)));
    }
    out += "\n]";
}

void joinRanked(const std::vector<Ranked>& chosen, std::string& out)
{
    join(
        chosen.size(), [&](std::size_t i) -> const Sighting& { return *chosen[i].pSighting; }, out);
}

// Every sighting not silent since before forgottenBefore, in the roster's order.
void joinAll(const Roster::View& all, PlayerClock::time_point forgottenBefore, std::string& out)
{
    if (forgottenBefore == PlayerClock::time_point::min())
    {
        join(
            all.size(), [&](std::size_t i) -> const Sighting& { return all[i]; }, out);
        return;
    }
    ranked.clear();
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        if (fresh(all[i], forgottenBefore))
            ranked.push_back({0, &all[i]});
    }
    joinRanked(ranked, out);
}

// Which of count equal parts of [low, high] the value falls in.
std::size_t part(Poco::UInt32 value, Poco::UInt32 low, Poco::UInt32 high, unsigned count)
{
    const Poco::UInt64 span = Poco::UInt64(high) - low + 1;
    return static_cast<std::size_t>((Poco::UInt64(value) - low) * count / span);
}

} // namespace

// Pushes the near events decided under the world's lock once it is gone: declared before
// the lock, so that it ends after it. Armed under the lock only when a stream watches, so a
// world without watchers pays one relaxed load per report.
class World::FlushNear
{
public:
    explicit FlushNear(NearEvents& events) : _near(events) {}
    ~FlushNear()
    {
        if (_armed)
            _near.flush();
    }
    FlushNear(const FlushNear&) = delete;
    FlushNear& operator=(const FlushNear&) = delete;
    // Under the lock, after the table changed; says whether a stream watches.
    bool arm()
    {
        _armed = _armed || _near.watching();
        return _armed;
    }

private:
    NearEvents& _near;
    bool _armed = false;
};

Poco::UInt32 coordinate(const Point& point, unsigned axis)
{
    return axis == 0 ? point.x : axis == 1 ? point.y : point.z;
}

World::Outcome World::accept(Report&& report, std::string& answer, const std::optional<Reach>& reach,
                             const std::function<GiveLater()>& later)
{
    if (reach)
        return acceptNear(std::move(report), answer, *reach, later);
    const std::size_t hint = _players.answerSizeHint();
    answer.reserve(hint + report.text.size() + 2);
    SharedReport shared;
    prepareShared(report, shared);
    FlushNear flush(_near);
    // A large table's whole answer holds the lock for longer than a wait on the core is worth.
    if (hint > SPIN_FOR_ANSWER_BYTES)
        _mutex.lockAtOnce();
    else
        _mutex.lock();
    std::lock_guard<TableMutex> lock(_mutex, std::adopt_lock);
    const PlayerClock::time_point now = PlayerClock::now();
    _players.removeStalePlayers(now);
    const bool watching = flush.arm();
    if (_players.size() >= _maxPlayers && !_players.contains(report.name))
        return Outcome::TableFull;
    const PlayerEntry* pStored = storeLocal(std::move(report), now, shared);
    if (watching)
        _near.reported(_players, pStored);
    _players.render(answer);
    ++_reportsStored;
    _answerBytes += answer.size();
    return Outcome::Stored;
}

// The world's lock as a read takes it: how long it was held goes into the histogram.
class World::ReadLock
{
public:
    explicit ReadLock(World& world) : _world(world)
    {
        _world._mutex.lock();
        _since = std::chrono::steady_clock::now();
    }
    ~ReadLock()
    {
        if (_held)
            unlock();
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

    void unlock()
    {
        const auto held = std::chrono::steady_clock::now() - _since;
        _world._mutex.unlock();
        _held = false;
        _world._readHolds.record(held);
    }

private:
    World& _world;
    std::chrono::steady_clock::time_point _since;
    bool _held = true;
};

// What a read took under the lock, to read after it.
struct World::Taken
{
    PlayerClock::time_point now;
    // Players silent since before this are left out; min() when the table forgot them all.
    PlayerClock::time_point forgottenBefore = PlayerClock::time_point::min();
    std::size_t known = 0; // players in the table
    Poco::UInt64 reportsStored = 0;
    bool wholeRoster = false; // in whole; else the few near the point in sighted
    TextHold hold;
    std::shared_ptr<ReadEra> pDrop; // the table's old era, let go after the lock
};

void World::shareRoster(Roster::View& into)
{
    _players.shareRoster(into);
    _rosterSizeHint.store(into.size(), std::memory_order_relaxed);
}

void World::makeRoomForRoster(Roster::View& into) const
{
    // Grown before the lock, so that taking the roster under it allocates nothing.
    const std::size_t wanted = _rosterSizeHint.load(std::memory_order_relaxed);
    into.reserve(wanted + wanted / 4);
}

bool World::sightNear(const Point& centre, Poco::UInt32 radius, std::vector<Sighting>& into)
{
    _players.useIndex();
    found.clear();
    into.clear();
    if (!_players.index().collectWithin(centre, radius, found, TAKE_ROSTER_PAST))
        return false;
    for (const PlayerTable::Found& hit : found)
    {
        const SpatialIndex::Entry& entry = *hit.pEntry;
        into.push_back({entry.pText, entry.pPlayer->second.lastUpdate, entry.textSize, entry.at});
    }
    return true;
}

bool World::take(const std::optional<ReachFrom>& reach, Taken& taken, std::string* pSmallAnswer)
{
    std::shared_ptr<ReadEra> pSpare = std::make_shared<ReadEra>();
    makeRoomForRoster(whole);
    // Before the lock: the leaves of the players forgotten here are pushed after it.
    FlushNear flush(_near);
    ReadLock lock(*this);
    taken.now = PlayerClock::now();
    taken.reportsStored = _reportsStored;
    if (pSmallAnswer && !reach && _players.textBytes() <= JOIN_UNDER_LOCK_BYTES)
    {
        _players.removeStalePlayers(taken.now);
        flush.arm();
        _players.render(*pSmallAnswer);
        return true;
    }
    // A world gone quiet at once is forgotten by the reports; a read forgets a few, and
    // leaves the rest out of what it reads.
    taken.forgottenBefore = forgetAFew(taken.now);
    const bool tidy = taken.forgottenBefore == PlayerClock::time_point::min();
    flush.arm();
    taken.known = _players.size();
    // Without every silent player forgotten, the players known are counted in the roster.
    taken.wholeRoster = !reach || !tidy || !sightNear(reach->centre, reach->reach.radius, sighted);
    if (taken.wholeRoster)
        shareRoster(whole);
    taken.hold = _players.holdTexts(pSpare, taken.pDrop);
    return false;
}

// A near answer that lists a large part of the world, as taken under the lock: ranked and
// joined after it, on whichever thread builds it.
struct World::WideAnswer
{
    Roster::View whole;
    TextHold hold;
    Point at;
    Reach reach;
    const char* pReporterText = nullptr;
    PlayerClock::time_point forgottenBefore;
    std::string answer;

    void build(std::atomic<Poco::UInt64>& answerBytes)
    {
        rank(whole, at, reach, pReporterText, forgottenBefore, ranked);
        joinRanked(ranked, answer);
        answerBytes.fetch_add(answer.size(), std::memory_order_relaxed);
        // The texts and the roster's chunks are let go here, on the builder's thread.
        hold.reset();
        whole.clear();
    }
};

World::Watching World::watching()
{
    // A scrape takes the lock and walks the watches only when a stream said it ended.
    if (_near.anyEnded())
    {
        std::lock_guard<TableMutex> lock(_mutex);
        _near.prune();
    }
    return {_near.watches(), _near.sent()};
}

World::Outcome World::acceptNear(Report&& report, std::string& answer, const Reach& reach,
                                 const std::function<GiveLater()>& later)
{
    // Near answers vary in size from one report to the next: room for a quarter more than
    // the latest keeps the buffer from growing under the lock, and whole pages let the
    // buffer a sent answer gives back fit the next one exactly, which the allocator
    // hands out again without a search.
    const std::size_t hint = _players.nearSizeHint();
    constexpr std::size_t PAGE = 4096;
    answer.reserve((hint + hint / 4 + report.text.size() + 2 + PAGE - 1) / PAGE * PAGE - 1);
    // An answer sorted or joined outside the lock needs a hold on the texts it lists, and
    // one that reads the whole world the roster: made ready here, so that nothing is
    // allocated under the lock (an allocation there may wait on the allocator's own lock).
    if (!spareEra)
        spareEra = std::make_shared<ReadEra>();
    makeRoomForRoster(whole);
    std::shared_ptr<ReadEra> pDrop;
    TextHold hold;
    const char* pReporterText = nullptr;
    const Point at{report.x, report.y, report.z};
    SharedReport shared;
    prepareShared(report, shared);
    bool few = true;
    // Players silent since before this are left out of the answer; min() when none is left.
    PlayerClock::time_point forgottenBefore;
    const LetGoOfRoster letGo;
    FlushNear flush(_near);
    {
        std::unique_lock<TableMutex> lock(_mutex);
        const PlayerClock::time_point now = PlayerClock::now();
        // A near answer may read the whole world: like a read, it forgets a few silent
        // players and leaves the rest out. All of them go when a stream watches who comes
        // near (none may enter) or the table looks full.
        forgottenBefore = forgetAFew(now);
        if (forgottenBefore != PlayerClock::time_point::min() &&
            (_near.watching() || _players.size() >= _maxPlayers))
        {
            _players.removeStalePlayers(now);
            forgottenBefore = PlayerClock::time_point::min();
        }
        const bool watching = flush.arm();
        if (_players.size() >= _maxPlayers && !_players.contains(report.name))
            return Outcome::TableFull;
        // Built before the report is stored: if it cannot be, the report is refused whole.
        _players.useIndex();
        const PlayerEntry* pReporter = storeLocal(std::move(report), now, shared);
        if (watching)
            _near.reported(_players, pReporter);
        ++_reportsStored;
        found.clear();
        few = _players.index().collectWithin(at, reach.radius, found, TAKE_ROSTER_PAST);
        if (few && forgottenBefore != PlayerClock::time_point::min())
        {
            found.erase(std::remove_if(found.begin(), found.end(),
                                       [&](const PlayerTable::Found& hit)
                                       { return hit.pEntry->pPlayer->second.lastUpdate < forgottenBefore; }),
                        found.end());
        }
        if (few && reach.limit == 0)
        {
            // A few players in no particular order: joined at once, as cheap as a copy of them.
            _players.renderFound(found, answer);
            _answerBytes += answer.size();
            return Outcome::Stored;
        }
        // To be sorted, or a large part of the world: taken, and ranked and joined outside.
        sighted.clear();
        if (few)
        {
            for (const PlayerTable::Found& hit : found)
            {
                const SpatialIndex::Entry& entry = *hit.pEntry;
                sighted.push_back({entry.pText, {}, entry.textSize, entry.at});
            }
        }
        else
        {
            shareRoster(whole);
        }
        pReporterText = pReporter->second.text.data();
        hold = _players.holdTexts(spareEra, pDrop);
        if (!few)
        {
            // A report whose answer reads the whole world is a read of it too.
            const auto held = PlayerClock::now() - now;
            lock.unlock();
            _readHolds.record(held);
        }
    }
    pDrop.reset();
    if (few)
    {
        // The sightings taken near the point are all fresh already.
        rank(sighted, at, reach, pReporterText, PlayerClock::time_point::min(), ranked);
        joinRanked(ranked, answer);
        _answerBytesOutside.fetch_add(answer.size(), std::memory_order_relaxed);
        return Outcome::Stored;
    }
    auto pWide = std::make_shared<WideAnswer>();
    pWide->whole = std::move(whole);
    pWide->hold = std::move(hold);
    pWide->at = at;
    pWide->reach = reach;
    pWide->pReporterText = pReporterText;
    pWide->forgottenBefore = forgottenBefore;
    pWide->answer = std::move(answer);
    // Ranking and joining a whole world takes milliseconds: on the serving thread every bot
    // it serves would wait for them.
    if (later && _pRefresher && takeWideTurn())
    {
        // The turn is given back once the answer is built, or could not be.
        std::shared_ptr<void> pTurn(nullptr,
                                    [this](void*) { _wideWaiting.fetch_sub(1, std::memory_order_relaxed); });
        const GiveLater give = later();
        auto build = [this, pWide, give, pTurn]() mutable
        {
            try
            {
                pWide->build(_answerBytesOutside);
            }
            catch (const std::bad_alloc&)
            {
                // No answer: the connection is closed when its wait ends.
                return;
            }
            pTurn.reset();
            give(std::move(pWide->answer));
        };
        if (!_pRefresher->post(build))
            build();
        return Outcome::Later;
    }
    pWide->build(_answerBytesOutside);
    answer = std::move(pWide->answer);
    return Outcome::Stored;
}

bool World::takeWideTurn()
{
    std::size_t waiting = _wideWaiting.load(std::memory_order_relaxed);
    do
    {
        if (waiting >= WIDE_ANSWERS_WAITING_AT_MOST)
            return false;
    } while (!_wideWaiting.compare_exchange_weak(waiting, waiting + 1, std::memory_order_relaxed));
    return true;
}

PlayerClock::time_point World::forgetAFew(PlayerClock::time_point now)
{
    if (_players.removeStalePlayers(now, READ_FORGETS_AT_MOST))
        return PlayerClock::time_point::min();
    return now - _players.forgetAfter();
}

void World::prepareShared(const Report& report, SharedReport& shared) const
{
    // Read again under the lock; here it only spares a world alone the copy of the name.
    if (!_pSink.load(std::memory_order_relaxed))
        return;
    shared.name = report.name;
    shared.x = report.x;
    shared.y = report.y;
    shared.z = report.z;
    shared.stamp.at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
}

const PlayerEntry* World::storeLocal(Report&& report, PlayerClock::time_point now, SharedReport& shared)
{
    ReportSink* pSink = _pSink.load(std::memory_order_relaxed);
    // Unprepared (the world was shared between the two looks): this one report goes unshared.
    if (!pSink || shared.stamp.at == 0)
        return _players.store(std::move(report), now);
    shared.stamp.node = _node;
    const PlayerEntry* pPlayer = _players.store(std::move(report), now, &shared.stamp);
    shared.accepted = now;
    pSink->accepted(std::move(shared));
    return pPlayer;
}

void World::share(ReportSink* pSink, Poco::UInt64 node)
{
    std::lock_guard<TableMutex> lock(_mutex);
    _node = node;
    _pSink.store(pSink, std::memory_order_relaxed);
}

World::Applied World::applyRemote(std::vector<RemoteReport>& batch, PlayerClock::time_point now)
{
    Applied applied;
    FlushNear flush(_near);
    std::lock_guard<TableMutex> lock(_mutex);
    _players.removeStalePlayers(now);
    const bool watching = flush.arm();
    for (RemoteReport& remote : batch)
    {
        if (remote.age < PlayerClock::duration::zero())
            remote.age = PlayerClock::duration::zero();
        if (remote.age > _players.forgetAfter() ||
            (_players.size() >= _maxPlayers && !_players.contains(remote.report.name)))
        {
            ++applied.refused;
        }
        else if (const PlayerEntry* pStored =
                     _players.storeIfNewer(std::move(remote.report), now - remote.age, remote.stamp))
        {
            ++applied.stored;
            if (watching)
                _near.reported(_players, pStored);
        }
        else
        {
            ++applied.older;
        }
    }
    return applied;
}

// A whole-world read as taken under the lock, for a build on any thread: the roster's
// chunks, or a small table's answer joined there already.
struct World::TakenWhole
{
    Taken taken;
    Roster::View roster;
    bool joined = false;
    std::string answer;

    std::vector<PlayerView> views()
    {
        std::vector<PlayerView> players;
        players.reserve(roster.size());
        for (std::size_t i = 0; i < roster.size(); ++i)
        {
            if (fresh(roster[i], taken.forgottenBefore))
                players.push_back(viewOf(roster[i], taken.now));
        }
        letGo();
        return players;
    }
    void letGo()
    {
        taken.hold.reset();
        roster.clear();
    }
};

std::shared_ptr<World::TakenWhole> World::takeWhole(bool joinSmall)
{
    auto pTaken = std::make_shared<TakenWhole>();
    const LetGoOfRoster letGo;
    pTaken->joined = take(std::nullopt, pTaken->taken, joinSmall ? &pTaken->answer : nullptr);
    pTaken->taken.pDrop.reset();
    pTaken->roster = std::move(whole);
    return pTaken;
}

std::string World::joinWhole(TakenWhole& taken)
{
    if (!taken.joined)
        joinAll(taken.roster, taken.taken.forgottenBefore, taken.answer);
    taken.letGo();
    _answerBytesOutside.fetch_add(taken.answer.size(), std::memory_order_relaxed);
    return std::move(taken.answer);
}

void World::peek(std::string& answer, const std::optional<ReachFrom>& reach)
{
    if (!reach)
    {
        answer = joinWhole(*takeWhole(true));
        return;
    }
    Taken taken;
    const LetGoOfRoster letGo;
    take(reach, taken);
    taken.pDrop.reset();
    if (taken.wholeRoster)
        rank(whole, reach->centre, reach->reach, nullptr, taken.forgottenBefore, ranked);
    else
        rank(sighted, reach->centre, reach->reach, nullptr, taken.forgottenBefore, ranked);
    joinRanked(ranked, answer);
    _answerBytesOutside.fetch_add(answer.size(), std::memory_order_relaxed);
}

SharedAnswer::Given World::sharedPlayers(const SharedAnswer::Wait& wait)
{
    return _sharedPlayers.get(
        _shareClock(),
        [this]
        {
            std::shared_ptr<TakenWhole> pTaken = takeWhole(true);
            return [this, pTaken] { return joinWhole(*pTaken); };
        },
        wait);
}

void World::refreshInBackground(std::function<void()> prepareThread)
{
    _pRefresher = std::make_unique<Refresher>(std::move(prepareThread));
    const auto run = [pRefresher = _pRefresher.get()](std::function<void()> job)
    { return pRefresher->post(std::move(job)); };
    _sharedPlayers.refreshWith(run);
    _sharedMap.refreshWith(run);
}

SharedAnswer::Given World::sharedMap(const RenderMap& render, const SharedAnswer::Wait& wait)
{
    return _sharedMap.get(
        _shareClock(),
        [this, render]
        {
            std::shared_ptr<TakenWhole> pTaken = takeWhole(false);
            return [pTaken, render] { return render(pTaken->views(), pTaken->taken.reportsStored); };
        },
        wait);
}

std::vector<World::PlayerView> World::listPlayers()
{
    return takeWhole(false)->views();
}
World::MapView World::mapView(const MapQuery& query)
{
    MapView result;
    const unsigned grid = std::max(query.grid, 1u);
    result.box = query.box.value_or(Box{{0, 0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}});
    const Box& box = result.box;
    const Poco::UInt32 lowA = coordinate(box.low, query.axisA), highA = coordinate(box.high, query.axisA);
    const Poco::UInt32 lowB = coordinate(box.low, query.axisB), highB = coordinate(box.high, query.axisB);
    const auto cellOf = [&](const Point& at)
    {
        return part(coordinate(at, query.axisB), lowB, highB, grid) * grid +
               part(coordinate(at, query.axisA), lowA, highA, grid);
    };

    Taken taken;
    const LetGoOfRoster letGo;
    take(query.reach, taken);
    taken.pDrop.reset();
    const PlayerClock::time_point now = taken.now;
    const PlayerClock::time_point forgottenBefore = taken.forgottenBefore;
    result.known = taken.known;
    if (forgottenBefore != PlayerClock::time_point::min())
    {
        result.known = 0;
        for (std::size_t i = 0; i < whole.size(); ++i)
            result.known += fresh(whole[i], forgottenBefore);
    }
    if (query.reach)
    {
        if (taken.wholeRoster)
            rank(whole, query.reach->centre, query.reach->reach, nullptr, forgottenBefore, ranked);
        else
            rank(sighted, query.reach->centre, query.reach->reach, nullptr, forgottenBefore, ranked);
        result.matched = ranked.size();
        result.players.reserve(ranked.size());
        for (const Ranked& player : ranked)
            result.players.push_back(viewOf(*player.pSighting, now));
        return result;
    }
    const auto inBox = [&](const Sighting& sighting)
    {
        const Point& at = sighting.at;
        return at.x >= box.low.x && at.x <= box.high.x && at.y >= box.low.y && at.y <= box.high.y &&
               at.z >= box.low.z && at.z <= box.high.z && fresh(sighting, forgottenBefore);
    };
    for (std::size_t i = 0; i < whole.size(); ++i)
        result.matched += inBox(whole[i]);
    if (query.most == 0 || result.matched <= query.most)
    {
        result.players.reserve(result.matched);
        for (std::size_t i = 0; i < whole.size(); ++i)
        {
            if (inBox(whole[i]))
                result.players.push_back(viewOf(whole[i], now));
        }
        return result;
    }
    result.areas.assign(std::size_t(grid) * grid, 0);
    for (std::size_t i = 0; i < whole.size(); ++i)
    {
        if (inBox(whole[i]))
            ++result.areas[cellOf(whole[i].at)];
    }
    return result;
}

void World::watchNear(const std::string& name, Poco::UInt32 radius, StreamPtr pStream)
{
    FlushNear flush(_near);
    std::lock_guard<TableMutex> lock(_mutex);
    _players.removeStalePlayers(PlayerClock::now());
    _players.listen(&_near);
    _near.subscribe(_players, name, radius, std::move(pStream));
    flush.arm();
}

void World::forgetForWatchers(PlayerClock::time_point now)
{
    try
    {
        bool done = false;
        while (!done && _near.watching())
        {
            FlushNear flush(_near);
            std::lock_guard<TableMutex> lock(_mutex);
            done = _players.removeStalePlayers(now, READ_FORGETS_AT_MOST);
            flush.arm();
        }
    }
    catch (const std::bad_alloc&)
    {
        // Out of memory for a roster's chunk: the next second, or the next report, tries again.
    }
}

World::Counts World::counts()
{
    std::lock_guard<TableMutex> lock(_mutex);
    return {_players.size(), _reportsStored,
            _answerBytes + _answerBytesOutside.load(std::memory_order_relaxed)};
}
