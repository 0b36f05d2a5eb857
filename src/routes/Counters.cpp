/*
 * Allocates one request counter per route and records the start time. Every counter can then be
 * copied into a Snapshot.
 */
#include "Counters.h"

#include <Poco/Timestamp.h>

Counters::Counters()
    : _requests(new Cell[ROUTE_COUNT]),
      _startTime(static_cast<double>(Poco::Timestamp().epochMicroseconds()) / 1e6)
{
}

Counters::Snapshot Counters::snapshot() const
{
    Snapshot snapshot;
    // Each load is relaxed and independent, so the values in one snapshot need not come from a
    // single instant.
    for (std::size_t i = 0; i < ROUTE_COUNT; ++i)
        snapshot.requests.push_back(_requests[i].value.load(std::memory_order_relaxed));
    for (int i = 0; i < static_cast<int>(Refusal::Count); ++i)
        snapshot.refusals[i] = _refusals[i].value.load(std::memory_order_relaxed);
    snapshot.passwordRefusals = _passwordRefusals.value.load(std::memory_order_relaxed);
    for (int i = 0; i < static_cast<int>(BotRefusal::Count); ++i)
        snapshot.botRefusals[i] = _botRefusals[i].value.load(std::memory_order_relaxed);
    return snapshot;
}
