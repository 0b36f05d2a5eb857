// Cost of answering one report, at several table sizes: the JSON library's own
// array against the kept element texts, and a whole update under the lock.
#include "world/PlayerTable.h"
#include "world/Report.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>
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

// Decoding a bot's report and rendering its element, done per update outside the lock.
void decodeReport(benchmark::State& state)
{
    const std::string body = R"({"PlayerName": "Miner01", "X": 1520, "Y": 884, "Z": 7})";
    for (auto _ : state)
        benchmark::DoNotOptimize(parseReport(body));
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
BENCHMARK(decodeReport);
BENCHMARK_MAIN();
