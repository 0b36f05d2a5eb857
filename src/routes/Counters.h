#pragma once

#include <Poco/Types.h>
#include <atomic>
#include <functional>

// Connection threads of the HTTP server, read when metrics are asked for.
struct ThreadCounts
{
    int busy = 0;   // serving a connection
    int pooled = 0; // started and kept by the pool, busy or not
};
using ThreadGauge = std::function<ThreadCounts()>;

// Counts of the server's rarer events. Reports stored and answer bytes are counted by
// the World under the lock each report already takes; nothing here is touched by a
// stored report, so a report never waits on these cache lines.
class Counters
{
public:
    enum class Route
    {
        SendMessage,
        Map,
        MapData,
        Players,
        Metrics,
        Other,
        Count
    };
    enum class Refusal // a report that was not stored, by its answer's status
    {
        BadRequest,
        TooLarge,
        TableFull,
        Busy, // too many answers held for slow readers
        Count
    };

    struct Snapshot
    {
        Poco::UInt64 requests[static_cast<int>(Route::Count)] = {};
        Poco::UInt64 refusals[static_cast<int>(Refusal::Count)] = {};
        Poco::UInt64 passwordRefusals = 0;
    };

    Counters();

    void countRequest(Route route) { add(_requests[static_cast<int>(route)]); }
    void countRefusal(Refusal refusal) { add(_refusals[static_cast<int>(refusal)]); }
    void countPasswordRefusal() { add(_passwordRefusals); }

    Snapshot snapshot() const;
    // Seconds since the Unix epoch at which this process began serving.
    double startTime() const { return _startTime; }

private:
    // One cache line each, so that events of one kind never slow those of another.
    struct alignas(64) Cell
    {
        std::atomic<Poco::UInt64> value{0};
    };
    static void add(Cell& cell) { cell.value.fetch_add(1, std::memory_order_relaxed); }

    Cell _requests[static_cast<int>(Route::Count)];
    Cell _refusals[static_cast<int>(Refusal::Count)];
    Cell _passwordRefusals;
    double _startTime;
};
