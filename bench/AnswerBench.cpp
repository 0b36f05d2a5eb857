// Cost of answering one report, at several table sizes: the JSON library's own
// array against the kept element texts, and a whole update under the lock.
#include "app/Limits.h"
#include "world/NearEvents.h"
#include "world/PlayerTable.h"
#include "world/Report.h"
#include "world/World.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <sstream>

namespace
{

std::atomic<long> allocations{0};

void fill(PlayerTable& players, int count)
{
    const PlayerClock::time_point now = PlayerClock::now();
    for (int i = 0; i < count; ++i)
    {
        players.store(makeReport("Player" + std::to_string(i), 1000000u + static_cast<Poco::UInt32>(i), 884,
                                 static_cast<Poco::UInt32>(i % 64)),
                      now);
    }
}

void libraryArray(benchmark::State& state)
{
    PlayerTable players;
    fill(players, static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        std::ostringstream out;
        playersToJson(players).stringify(out, 4);
        benchmark::DoNotOptimize(out.str());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void keptTexts(benchmark::State& state)
{
    PlayerTable players;
    fill(players, static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        std::string answer;
        players.render(answer);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What the handler does under the lock: store a decoded report, drop stale
// players, render the answer into a buffer reserved beforehand. Counts heap
// allocations under the lock per update.
void updateUnderLock(benchmark::State& state)
{
    PlayerTable players;
    fill(players, static_cast<int>(state.range(0)));
    const Report prepared = makeReport("Player7", 1, 2, 3);
    std::size_t answerBytes = 0;
    long allocated = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        Report report = prepared;
        state.ResumeTiming();
        std::string answer;
        answer.reserve(players.answerSizeHint() + report.text.size() + 2);
        const long before = allocations.load(std::memory_order_relaxed);
        const PlayerClock::time_point now = PlayerClock::now();
        players.store(std::move(report), now);
        players.removeStalePlayers(now);
        players.render(answer);
        allocated += allocations.load(std::memory_order_relaxed) - before;
        answerBytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["allocs/update"] =
        static_cast<double>(allocated) / static_cast<double>(state.iterations());
    state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

// A world sized so that each player has about 50 within RADIUS (itself included), as
// the load tool's --near worlds: the cost of a near answer should follow the 50, not the world.
constexpr Poco::UInt32 RADIUS = 1000;

double sideFor(double players, double neighbours)
{
    return RADIUS * std::cbrt(4.0 / 3.0 * 3.14159265358979 * players / neighbours);
}

void fillSpread(PlayerTable& players, int count, std::mt19937& random)
{
    std::uniform_int_distribution<Poco::UInt32> anywhere(0, static_cast<Poco::UInt32>(sideFor(count, 50)));
    const PlayerClock::time_point now = PlayerClock::now();
    for (int i = 0; i < count; ++i)
        players.store(
            makeReport("bot" + std::to_string(i), anywhere(random), anywhere(random), anywhere(random)), now);
}

// A stream whose reader takes everything at once.
class DiscardStream : public AnswerStream
{
public:
    bool push(std::shared_ptr<const std::string>) override { return true; }
    bool open() const override { return true; }
    void cut() override {}
};

// A whole near update under the lock: the report moves one player by a step, the index
// follows, silent players are looked for, and the 50 or so near it are rendered. The
// reporters are taken from the middle of the world, away from its faces. Watched: every
// player has a near stream of the same radius, told who enters and leaves (pushed after).
void nearUpdateRun(benchmark::State& state, bool watched)
{
    std::mt19937 random(23);
    PlayerTable players;
    const int count = static_cast<int>(state.range(0));
    fillSpread(players, count, random);
    players.useIndex();
    NearEvents events;
    if (watched)
    {
        players.listen(&events);
        const auto pStream = std::make_shared<DiscardStream>();
        for (const auto& entry : players.players())
        {
            events.subscribe(players, entry.first, RADIUS, pStream);
            events.flush();
        }
    }
    const Poco::UInt64 sentBefore = events.sent();
    const Poco::UInt32 side = static_cast<Poco::UInt32>(sideFor(count, 50));
    std::vector<std::pair<std::string, Point>> inner;
    for (const auto& [name, record] : players.players())
    {
        const auto middle = [&](Poco::UInt32 value) { return value > RADIUS && value + RADIUS < side; };
        if (middle(record.x) && middle(record.y) && middle(record.z))
            inner.push_back({name, {record.x, record.y, record.z}});
    }
    std::vector<Report> reports;
    std::uniform_int_distribution<int> step(-125, 125);
    for (int i = 0; i < 4096; ++i)
    {
        auto& [name, at] = inner[static_cast<std::size_t>(i * 7919) % inner.size()];
        at = {at.x + step(random), at.y + step(random), at.z + step(random)};
        reports.push_back(makeReport(name, at.x, at.y, at.z));
    }
    std::vector<PlayerTable::Found> found;
    std::size_t answerBytes = 0, listed = 0, next = 0;
    const Reach reach{RADIUS, 0};
    for (auto _ : state)
    {
        state.PauseTiming();
        Report report = reports[next++ % reports.size()];
        const Point at{report.x, report.y, report.z};
        std::string answer;
        answer.reserve(players.nearSizeHint() + report.text.size() + 2);
        state.ResumeTiming();
        const PlayerClock::time_point now = PlayerClock::now();
        players.removeStalePlayers(now);
        const PlayerEntry* pReporter = players.store(std::move(report), now);
        if (watched)
            events.reported(players, pReporter);
        players.renderNear(at, reach, pReporter, answer, found);
        events.flush();
        answerBytes += answer.size();
        listed += found.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["events"] =
        static_cast<double>(events.sent() - sentBefore) / static_cast<double>(state.iterations());
    state.counters["answer_bytes"] =
        static_cast<double>(answerBytes) / static_cast<double>(state.iterations());
    state.counters["listed"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
    state.counters["tree_nodes"] = static_cast<double>(players.index().nodes());
}

void nearUpdate(benchmark::State& state)
{
    nearUpdateRun(state, false);
}

void nearUpdateWatched(benchmark::State& state)
{
    nearUpdateRun(state, true);
}

// The search alone, and the search with its answer, without a report stored.
void nearSearch(benchmark::State& state)
{
    std::mt19937 random(23);
    PlayerTable players;
    const int count = static_cast<int>(state.range(0));
    fillSpread(players, count, random);
    players.useIndex();
    std::vector<Point> centres;
    for (const auto& [name, record] : players.players())
        centres.push_back({record.x, record.y, record.z});
    std::vector<PlayerTable::Found> found;
    std::string answer;
    std::size_t next = 0;
    for (auto _ : state)
    {
        const Point& centre = centres[(next++ * 7919) % centres.size()];
        if (state.range(1))
            players.renderNear(centre, {RADIUS, 0}, nullptr, answer, found);
        else
            players.findNear(centre, {RADIUS, 0}, nullptr, found);
        benchmark::DoNotOptimize(found.data());
    }
}

// The index built from a whole table, as the first near question in a world finds it
// missing: a pause under the world's lock once in the world's life.
void indexBuild(benchmark::State& state)
{
    std::mt19937 random(23);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto pPlayers = std::make_unique<PlayerTable>();
        fillSpread(*pPlayers, static_cast<int>(state.range(0)), random);
        state.ResumeTiming();
        pPlayers->useIndex();
        state.PauseTiming();
        pPlayers.reset();
        state.ResumeTiming();
    }
}

// The same 50 found by a walk over the whole table, as an answer without an index would cost.
void nearByWalk(benchmark::State& state)
{
    std::mt19937 random(23);
    PlayerTable players;
    const int count = static_cast<int>(state.range(0));
    fillSpread(players, count, random);
    const Poco::UInt32 middle = static_cast<Poco::UInt32>(sideFor(count, 50) / 2);
    std::size_t listed = 0;
    for (auto _ : state)
    {
        listed = 0;
        for (const auto& [name, record] : players.players())
            listed += within({middle, middle, middle}, {record.x, record.y, record.z}, RADIUS);
        benchmark::DoNotOptimize(listed);
    }
    state.counters["listed"] = static_cast<double>(listed);
}

// How long each read holds the world's lock in a world of 100,000 near bots, as the read
// histogram of the metrics measures it: between two reads, 2,000 reports move players, so
// the read finds chunks of the roster to share that the reports then copy. The iteration's
// time is the whole read; held_mean_us and held_max_us are the lock's part of it. Run it
// under chrt -f to tell the held section from the reading thread being preempted.
void readHold(benchmark::State& state)
{
    std::mt19937 random(23);
    const int count = 100000;
    World world(std::size_t(count) * 2);
    std::uniform_int_distribution<Poco::UInt32> anywhere(0, static_cast<Poco::UInt32>(sideFor(count, 50)));
    std::string answer;
    for (int i = 0; i < count; ++i)
        world.accept(
            makeReport("bot" + std::to_string(i), anywhere(random), anywhere(random), anywhere(random)),
            answer, Reach{RADIUS, 0});
    const auto read = [&world](int kind)
    {
        std::string body;
        switch (kind)
        {
        case 0: // GET /players
            world.peek(body);
            break;
        case 1: // GET /map.json
            benchmark::DoNotOptimize(world.listPlayers().size());
            break;
        case 2: // a report with near=4294967295
            world.accept(makeReport("reader", 1, 1, 1), body, Reach{4294967295u, 0});
            break;
        default: // the same with limit=100000
            world.accept(makeReport("reader", 1, 1, 1), body, Reach{4294967295u, 100000});
            break;
        }
        benchmark::DoNotOptimize(body);
    };
    read(static_cast<int>(state.range(0))); // the first read of a thread grows its room
    const LockHolds::Snapshot before = world.readLockHolds();
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int k = 0; k < 2000; ++k)
            world.accept(makeReport("bot" + std::to_string(random() % count), anywhere(random),
                                    anywhere(random), anywhere(random)),
                         answer, Reach{RADIUS, 0});
        state.ResumeTiming();
        read(static_cast<int>(state.range(0)));
    }
    const LockHolds::Snapshot after = world.readLockHolds();
    state.counters["held_mean_us"] = (after.sumSeconds - before.sumSeconds) * 1e6 /
                                     double(std::max<Poco::UInt64>(after.count - before.count, 1));
    state.counters["held_max_us"] = after.maxSeconds * 1e6;
}

// Decoding a bot's report and rendering its element, done per update outside the lock.
void decodeReport(benchmark::State& state)
{
    const std::string body = R"({"PlayerName": "Miner01", "X": 1520, "Y": 884, "Z": 7})";
    for (auto _ : state)
        benchmark::DoNotOptimize(parseReport(body, Limits().nameBytes));
}

} // namespace

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

BENCHMARK(libraryArray)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(keptTexts)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(updateUnderLock)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(nearUpdate)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(nearUpdateWatched)->Arg(1000)->Arg(10000);
BENCHMARK(nearSearch)->ArgsProduct({{1000, 100000}, {0, 1}});
BENCHMARK(indexBuild)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(nearByWalk)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(decodeReport);
BENCHMARK(readHold)->DenseRange(0, 3)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
