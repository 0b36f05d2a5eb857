#pragma once

#include "RouteLimits.h"

#include "common/MemoryExchange.h"
#include <cstddef>
#include <functional>
#include <string>

class Counters;
class MessageBoard;
class MessageIntake;
class World;
struct FrontCounts;

// What a route's handler is made from.
struct RouteServices
{
    World& world;
    Counters& counters;
    MessageBoard& messages;
    MessageIntake& messageIntake;
    const std::function<FrontCounts()>& frontGauge;
    const RouteLimits& limits;
};

struct RouteEntry
{
    const char* label; // in metrics
    const char* match;
    // An exact path (the query aside), tried before any word; or a word anywhere in a URI
    // that is no route's exact path, as bots have always sent it.
    bool exactPath;
    // Only shows something, and so takes the password as HTTP Basic too.
    bool readOnly;
    // Makes the route's handler, which counts the request for the route when it runs.
    MemoryHandler* (*make)(RouteServices& services, std::size_t route);
};

// Every route: the exact paths are tried first, then the words in this order; the last
// takes any URI. The router, the
// counters and the metrics walk this one table, so a route is one row and nothing else.
extern const RouteEntry ROUTES[];
extern const std::size_t ROUTE_COUNT;

// The index in ROUTES of the route that takes the URI.
std::size_t routeOf(const std::string& uri);
