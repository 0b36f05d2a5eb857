#include "World.h"

#include <algorithm>
#include <string_view>

namespace
{

using Sighting = PlayerTable::Sighting;

// Each serving thread keeps its own, so a near answer's search and a reader's copy
// allocate nothing under the lock once warm.
thread_local std::vector<PlayerTable::Found> found;
thread_local std::vector<Sighting> sighted;

struct Ranked
{
    DistanceSquared distance;
    const Sighting* pSighting;
};
thread_local std::vector<Ranked> ranked;

std::string_view textOf(const Sighting& sighting)
{
    return {sighting.pText, sighting.textSize};
}

World::PlayerView viewOf(const Sighting& sighting, PlayerClock::time_point now)
{
    return {std::string(writtenName(textOf(sighting))), sighting.at.x, sighting.at.y, sighting.at.z,
            std::chrono::duration<double>(now - sighting.lastUpdate).count()};
}

// The sightings within reach of centre; with a limit only that many, the nearest first,
// equally near ones with the text at pFirst first, then by name as the answer writes it:
// the order the table's own near search gives.
void rank(const std::vector<Sighting>& all, const Point& centre, const Near& reach, const char* pFirst,
          std::vector<Ranked>& into)
{
    into.clear();
    const DistanceSquared limit = DistanceSquared(Poco::UInt64(reach.radius) * reach.radius);
    for (const Sighting& sighting : all)
    {
        const DistanceSquared distance = distanceSquared(sighting.at, centre);
        if (distance <= limit)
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

void joinAll(const std::vector<Sighting>& all, std::string& out)
{
    join(
        all.size(), [&](std::size_t i) -> const Sighting& { return all[i]; }, out);
}

void joinRanked(const std::vector<Ranked>& chosen, std::string& out)
{
    join(
        chosen.size(), [&](std::size_t i) -> const Sighting& { return *chosen[i].pSighting; }, out);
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

World::Update World::update(Report&& report, std::string& answer, const std::optional<Near>& reach)
{
    if (reach)
        return updateNear(std::move(report), answer, *reach);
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
        return Update::TableFull;
    const PlayerEntry* pStored = storeLocal(std::move(report), now, shared);
    if (watching)
        _near.reported(_players, pStored);
    _players.render(answer);
    ++_reportsStored;
    _answerBytes += answer.size();
    return Update::Stored;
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

void World::copyRoster(std::vector<Sighting>& into)
{
    into.assign(_players.roster().begin(), _players.roster().end());
    _rosterSizeHint.store(into.size(), std::memory_order_relaxed);
}

void World::makeRoomForRoster(std::vector<Sighting>& into) const
{
    // Grown before the lock, so that the copy under it neither allocates nor faults pages in;
    // only a thread's first copy of a world that large grows under it.
    const std::size_t wanted = _rosterSizeHint.load(std::memory_order_relaxed);
    if (into.capacity() < wanted + wanted / 8)
    {
        into.reserve(wanted + wanted / 4);
        into.resize(into.capacity());
    }
}

void World::sightNear(const Point& centre, Poco::UInt32 radius, std::vector<Sighting>& into)
{
    _players.useIndex();
    found.clear();
    into.clear();
    if (!_players.index().collectWithin(centre, radius, found, COPY_ROSTER_PAST))
    {
        copyRoster(into);
        return;
    }
    for (const PlayerTable::Found& hit : found)
    {
        const SpatialIndex::Entry& entry = *hit.pEntry;
        into.push_back({entry.pText, entry.pPlayer->second.lastUpdate, entry.textSize, entry.at});
    }
}

World::Update World::updateNear(Report&& report, std::string& answer, const Near& reach)
{
    // Near answers vary in size from one report to the next: room for a quarter more than
    // the latest keeps the buffer from growing under the lock, and whole pages let the
    // buffer a sent answer gives back fit the next one exactly, which the allocator
    // hands out again without a search.
    const std::size_t hint = _players.nearSizeHint();
    constexpr std::size_t PAGE = 4096;
    answer.reserve((hint + hint / 4 + report.text.size() + 2 + PAGE - 1) / PAGE * PAGE - 1);
    // An answer sorted or joined outside the lock needs a hold on the texts it lists.
    std::shared_ptr<ReadEra> pSpare;
    if (reach.limit != 0)
    {
        pSpare = std::make_shared<ReadEra>();
        makeRoomForRoster(sighted);
    }
    std::shared_ptr<ReadEra> pDrop;
    TextHold hold;
    const char* pReporterText = nullptr;
    const Point at{report.x, report.y, report.z};
    SharedReport shared;
    prepareShared(report, shared);
    FlushNear flush(_near);
    {
        std::unique_lock<TableMutex> lock(_mutex);
        const PlayerClock::time_point now = PlayerClock::now();
        _players.removeStalePlayers(now);
        const bool watching = flush.arm();
        if (_players.size() >= _maxPlayers && !_players.contains(report.name))
            return Update::TableFull;
        // Built before the report is stored: if it cannot be, the report is refused whole.
        _players.useIndex();
        const PlayerEntry* pReporter = storeLocal(std::move(report), now, shared);
        if (watching)
            _near.reported(_players, pReporter);
        ++_reportsStored;
        found.clear();
        const bool few = _players.index().collectWithin(at, reach.radius, found, COPY_ROSTER_PAST);
        if (few && reach.limit == 0)
        {
            // A few players in no particular order: joined at once, as cheap as a copy of them.
            _players.renderFound(found, answer);
            _answerBytes += answer.size();
            return Update::Stored;
        }
        // To be sorted, or a large part of the world: copied, and ranked and joined outside.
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
            copyRoster(sighted);
        }
        pReporterText = pReporter->second.text.data();
        hold = _players.holdTexts(pSpare, pDrop);
    }
    pDrop.reset();
    rank(sighted, at, reach, pReporterText, ranked);
    joinRanked(ranked, answer);
    _answerBytesOutside.fetch_add(answer.size(), std::memory_order_relaxed);
    return Update::Stored;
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

void World::render(std::string& answer, const std::optional<NearPoint>& reach)
{
    std::shared_ptr<ReadEra> pSpare = std::make_shared<ReadEra>();
    std::shared_ptr<ReadEra> pDrop;
    TextHold hold;
    makeRoomForRoster(sighted);
    FlushNear flush(_near);
    {
        ReadLock lock(*this);
        _players.removeStalePlayers(PlayerClock::now());
        flush.arm();
        if (!reach && _players.textBytes() <= JOIN_UNDER_LOCK_BYTES)
        {
            _players.render(answer);
            lock.unlock();
            _answerBytesOutside.fetch_add(answer.size(), std::memory_order_relaxed);
            return;
        }
        if (reach)
            sightNear(reach->centre, reach->reach.radius, sighted);
        else
            copyRoster(sighted);
        hold = _players.holdTexts(pSpare, pDrop);
    }
    pDrop.reset();
    if (reach)
    {
        rank(sighted, reach->centre, reach->reach, nullptr, ranked);
        joinRanked(ranked, answer);
    }
    else
    {
        joinAll(sighted, answer);
    }
    _answerBytesOutside.fetch_add(answer.size(), std::memory_order_relaxed);
}

SharedAnswer::Given World::sharedPlayers()
{
    return _sharedPlayers.get(_shareClock(),
                              [this]
                              {
                                  std::string answer;
                                  render(answer);
                                  return answer;
                              });
}

SharedAnswer::Given World::sharedMap(const std::function<std::string()>& build)
{
    return _sharedMap.get(_shareClock(), build);
}

std::vector<World::PlayerView> World::view()
{
    std::shared_ptr<ReadEra> pSpare = std::make_shared<ReadEra>();
    std::shared_ptr<ReadEra> pDrop;
    TextHold hold;
    makeRoomForRoster(sighted);
    PlayerClock::time_point now;
    FlushNear flush(_near);
    {
        ReadLock lock(*this);
        now = PlayerClock::now();
        _players.removeStalePlayers(now);
        flush.arm();
        copyRoster(sighted);
        hold = _players.holdTexts(pSpare, pDrop);
    }
    pDrop.reset();
    std::vector<PlayerView> players;
    players.reserve(sighted.size());
    for (const Sighting& sighting : sighted)
        players.push_back(viewOf(sighting, now));
    return players;
}

World::MapView World::view(const MapQuery& query)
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

    std::shared_ptr<ReadEra> pSpare = std::make_shared<ReadEra>();
    std::shared_ptr<ReadEra> pDrop;
    TextHold hold;
    makeRoomForRoster(sighted);
    PlayerClock::time_point now;
    FlushNear flush(_near);
    {
        ReadLock lock(*this);
        now = PlayerClock::now();
        _players.removeStalePlayers(now);
        flush.arm();
        result.known = _players.size();
        if (query.reach)
            sightNear(query.reach->centre, query.reach->reach.radius, sighted);
        else
            copyRoster(sighted);
        hold = _players.holdTexts(pSpare, pDrop);
    }
    pDrop.reset();
    if (query.reach)
    {
        rank(sighted, query.reach->centre, query.reach->reach, nullptr, ranked);
        result.matched = ranked.size();
        result.players.reserve(ranked.size());
        for (const Ranked& player : ranked)
            result.players.push_back(viewOf(*player.pSighting, now));
        return result;
    }
    const auto inBox = [&](const Point& at)
    {
        return at.x >= box.low.x && at.x <= box.high.x && at.y >= box.low.y && at.y <= box.high.y &&
               at.z >= box.low.z && at.z <= box.high.z;
    };
    for (const Sighting& sighting : sighted)
        result.matched += inBox(sighting.at);
    if (query.most == 0 || result.matched <= query.most)
    {
        result.players.reserve(result.matched);
        for (const Sighting& sighting : sighted)
        {
            if (inBox(sighting.at))
                result.players.push_back(viewOf(sighting, now));
        }
        return result;
    }
    result.areas.assign(std::size_t(grid) * grid, 0);
    for (const Sighting& sighting : sighted)
    {
        if (inBox(sighting.at))
            ++result.areas[cellOf(sighting.at)];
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

World::Counts World::counts()
{
    std::lock_guard<TableMutex> lock(_mutex);
    return {_players.size(), _reportsStored,
            _answerBytes + _answerBytesOutside.load(std::memory_order_relaxed)};
}
