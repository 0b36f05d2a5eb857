#include "World.h"

namespace
{

// Each serving thread keeps its own, so a near answer's search allocates nothing once warm.
thread_local std::vector<PlayerTable::Found> found;

World::PlayerView viewOf(const PlayerEntry& player, PlayerClock::time_point now)
{
    const PlayerRecord& record = player.second;
    return {player.first, record.x, record.y, record.z,
            std::chrono::duration<double>(now - record.lastUpdate).count()};
}

// Which of count equal parts of [low, high] the value falls in.
std::size_t part(Poco::UInt32 value, Poco::UInt32 low, Poco::UInt32 high, unsigned count)
{
    const Poco::UInt64 span = Poco::UInt64(high) - low + 1;
    return static_cast<std::size_t>((Poco::UInt64(value) - low) * count / span);
}

} // namespace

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
    // A large table's whole answer holds the lock for longer than a wait on the core is worth.
    if (hint > SPIN_FOR_ANSWER_BYTES)
        _mutex.lockAtOnce();
    else
        _mutex.lock();
    std::lock_guard<TableMutex> lock(_mutex, std::adopt_lock);
    const PlayerClock::time_point now = PlayerClock::now();
    _players.removeStalePlayers(now);
    if (_players.size() >= _maxPlayers && !_players.contains(report.name))
        return Update::TableFull;
    storeLocal(std::move(report), now, shared);
    _players.render(answer);
    ++_reportsStored;
    _answerBytes += answer.size();
    return Update::Stored;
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
    SharedReport shared;
    prepareShared(report, shared);
    std::lock_guard<TableMutex> lock(_mutex);
    const PlayerClock::time_point now = PlayerClock::now();
    _players.removeStalePlayers(now);
    if (_players.size() >= _maxPlayers && !_players.contains(report.name))
        return Update::TableFull;
    // Built before the report is stored: if it cannot be, the report is refused whole.
    _players.useIndex();
    const Point at{report.x, report.y, report.z};
    const PlayerEntry* pReporter = storeLocal(std::move(report), now, shared);
    _players.renderNear(at, reach, pReporter, answer, found);
    ++_reportsStored;
    _answerBytes += answer.size();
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
    std::lock_guard<TableMutex> lock(_mutex);
    _players.removeStalePlayers(now);
    for (RemoteReport& remote : batch)
    {
        if (remote.age < PlayerClock::duration::zero())
            remote.age = PlayerClock::duration::zero();
        if (remote.age > PlayerTable::STALE_AFTER ||
            (_players.size() >= _maxPlayers && !_players.contains(remote.report.name)))
            ++applied.refused;
        else if (_players.storeIfNewer(std::move(remote.report), now - remote.age, remote.stamp))
            ++applied.stored;
        else
            ++applied.older;
    }
    return applied;
}

void World::render(std::string& answer, const std::optional<NearPoint>& reach)
{
    answer.reserve(reach ? _players.nearSizeHint() : _players.answerSizeHint());
    std::lock_guard<TableMutex> lock(_mutex);
    _players.removeStalePlayers(PlayerClock::now());
    if (reach)
        _players.renderNear(reach->centre, reach->reach, nullptr, answer, found);
    else
        _players.render(answer);
    _answerBytes += answer.size();
}

std::vector<World::PlayerView> World::view()
{
    std::vector<PlayerView> players;
    std::lock_guard<TableMutex> lock(_mutex);
    const PlayerClock::time_point now = PlayerClock::now();
    _players.removeStalePlayers(now);
    players.reserve(_players.size());
    for (const auto& player : _players.players())
        players.push_back(viewOf(player, now));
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

    std::lock_guard<TableMutex> lock(_mutex);
    const PlayerClock::time_point now = PlayerClock::now();
    _players.removeStalePlayers(now);
    result.known = _players.size();
    _players.useIndex();
    const SpatialIndex& index = _players.index();
    if (query.reach)
    {
        _players.findNear(query.reach->centre, query.reach->reach, nullptr, found);
        result.matched = found.size();
        result.players.reserve(found.size());
        for (const PlayerTable::Found& player : found)
            result.players.push_back(viewOf(*player.pEntry->pPlayer, now));
        return result;
    }
    // Whole branches counted at once: the count costs the tree's edge of the box, not its players.
    index.forCounts(
        box, [](const Box&) { return true; }, [&](const SpatialIndex::Entry&) { ++result.matched; },
        [&](const Box&, std::size_t count) { result.matched += count; });
    if (query.most == 0 || result.matched <= query.most)
    {
        result.players.reserve(result.matched);
        index.forInBox(box, [&](const SpatialIndex::Entry& entry)
                       { result.players.push_back(viewOf(*entry.pPlayer, now)); });
        return result;
    }
    result.areas.assign(std::size_t(grid) * grid, 0);
    index.forCounts(
        box, [&](const Box& cube) { return cellOf(cube.low) == cellOf(cube.high); },
        [&](const SpatialIndex::Entry& entry) { ++result.areas[cellOf(entry.at)]; },
        [&](const Box& cube, std::size_t count) { result.areas[cellOf(cube.low)] += count; });
    return result;
}

World::Counts World::counts()
{
    std::lock_guard<TableMutex> lock(_mutex);
    return {_players.size(), _reportsStored, _answerBytes};
}
