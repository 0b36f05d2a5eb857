#pragma once

#include "RouteTable.h"

#include <Poco/Types.h>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// What the link to the world's other nodes tells the metrics, when the world has some.
struct ClusterCounts
{
    bool connected = false;
    Poco::UInt64 published = 0;
    Poco::UInt64 applied = 0;
    Poco::UInt64 older = 0;
    Poco::UInt64 dropped = 0;
    double lagSeconds = 0;
    // The world's message stream.
    bool messagesReady = false;
    Poco::UInt64 messagesStored = 0;  // sent here and stored in the stream
    Poco::UInt64 messagesRefused = 0; // sent here and answered 503
    Poco::UInt64 messagesApplied = 0; // the stream's messages put on this node's board
};

// What the server front (and the process around it) tells the metrics when they are asked for.
struct FrontCounts
{
    std::size_t threads = 0;                           // serving threads
    std::size_t open = 0;                              // connections open
    std::size_t waiting = 0;                           // connections waiting on their clients
    std::size_t heldBytes = 0;                         // bytes waiting connections hold
    std::size_t budgetBytes = 0;                       // their limit
    Poco::UInt64 closedForPlace = 0;                   // waiting connections closed for a newcomer
    Poco::UInt64 closedForMemory = 0;                  // and for the memory budget
    Poco::UInt64 streamsOverflowed = 0;                // streams ended for a client too slow
    std::vector<std::pair<int, Poco::UInt64>> answers; // answers written, by status
    std::optional<ClusterCounts> cluster;              // with the Nats setting only
};
using FrontGauge = std::function<FrontCounts()>;

// Counts of requests by route and of refusals. Reports stored and answer bytes are
// counted by the World under the lock each report already takes; each count here has
// a cache line of its own, so that events of one kind never slow those of another.
class Counters
{
public:
    enum class Refusal // a report that was not stored, by its answer's status
    {
        BadRequest,
        TooLarge,
        TableFull,
        Count
    };
    // Keys per bot and the rate per bot (BotGuard): a name not the key's own, a report too soon.
    enum class BotRefusal
    {
        NotYourName,
        Rate,
        Count
    };

    struct Snapshot
    {
        std::vector<Poco::UInt64> requests; // by index in ROUTES
        Poco::UInt64 refusals[static_cast<int>(Refusal::Count)] = {};
        Poco::UInt64 passwordRefusals = 0;
        Poco::UInt64 botRefusals[static_cast<int>(BotRefusal::Count)] = {};
    };

    Counters();

    void countRequest(std::size_t route) { add(_requests[route]); }
    void countRefusal(Refusal refusal) { add(_refusals[static_cast<int>(refusal)]); }
    void countPasswordRefusal() { add(_passwordRefusals); }
    void countBotRefusal(BotRefusal refusal) { add(_botRefusals[static_cast<int>(refusal)]); }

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

    std::unique_ptr<Cell[]> _requests; // by index in ROUTES
    Cell _refusals[static_cast<int>(Refusal::Count)];
    Cell _passwordRefusals;
    Cell _botRefusals[static_cast<int>(BotRefusal::Count)];
    double _startTime;
};
