#pragma once

#include <string>

// Every route, in the order the router tries them; the counters and the metrics walk the
// same table, so a route is added here and in its handler's creation alone.
enum class Route
{
    UpdatePosition,
    SendMessage,
    Map,
    MapData,
    Players,
    Metrics,
    Messages,
    Other,
    Count
};

struct RouteEntry
{
    Route route;
    const char* label; // in metrics
    const char* match;
    // A word anywhere in the URI, as bots have always sent it; or an exact path (the
    // query aside) for the read-only routes, in a URI that holds no word.
    bool exactPath;
};

inline constexpr RouteEntry ROUTES[] = {
    {Route::UpdatePosition, "updatePosition", "updatePosition", false},
    {Route::SendMessage, "sendMessage", "sendMessage", false},
    {Route::Map, "map", "/map", true},
    {Route::MapData, "map.json", "/map.json", true},
    {Route::Players, "players", "/players", true},
    {Route::Metrics, "metrics", "/metrics", true},
    {Route::Messages, "messages", "/messages", true},
    {Route::Other, "other", "", false},
};

Route routeOf(const std::string& uri);

// The routes that only show something, and take the password as HTTP Basic too.
inline bool readOnly(Route route)
{
    return route == Route::Map || route == Route::MapData || route == Route::Players ||
           route == Route::Metrics || route == Route::Messages;
}
