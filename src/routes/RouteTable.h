#pragma once

#include "app/Limits.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <cstddef>
#include <functional>
#include <string>

class Counters;
class MessageBoard;
class World;
struct FrontCounts;

// What a route's handler is made from.
struct RouteServices
{
    World& world;
    Counters& counters;
    MessageBoard& messages;
    const std::function<FrontCounts()>& frontGauge;
    const Limits& limits;
};

struct RouteEntry
{
    const char* label; // in metrics
    const char* match;
    // A word anywhere in the URI, as bots have always sent it; or an exact path (the
    // query aside) for the read-only routes, in a URI that holds no word.
    bool exactPath;
    // Only shows something, and so takes the password as HTTP Basic too.
    bool readOnly;
    Poco::Net::HTTPRequestHandler* (*make)(RouteServices& services);
};

// Every route, in the order the router tries them; the last takes any URI. The router, the
// counters and the metrics walk this one table, so a route is one row and nothing else.
extern const RouteEntry ROUTES[];
extern const std::size_t ROUTE_COUNT;

// The index in ROUTES of the route that takes the URI.
std::size_t routeOf(const std::string& uri);
