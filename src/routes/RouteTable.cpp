#include "RouteTable.h"

#include "Counters.h"
#include "EventsHandler.h"
#include "MapDataHandler.h"
#include "MapPageHandler.h"
#include "MessagesHandler.h"
#include "MetricsHandler.h"
#include "PlayersHandler.h"
#include "PositionHandler.h"
#include "SendMessageHandler.h"
#include "UnhandledRequestHandler.h"

#include <iterator>
#include <string_view>

using Handler = MemoryHandler;

namespace
{

// A route's handler that counts its request when it runs: one refused for its body after
// the header was admitted never reaches the route.
template <class RouteHandler> class Counted : public RouteHandler
{
public:
    template <class... Args>
    Counted(Counters& counters, std::size_t route, Args&&... args)
        : RouteHandler(std::forward<Args>(args)...), _counters(counters), _route(route)
    {
    }

    void handle(MemoryRequest& request, MemoryResponse& response) override
    {
        _counters.countRequest(_route);
        RouteHandler::handle(request, response);
    }

private:
    Counters& _counters;
    const std::size_t _route;
};

template <class RouteHandler, class... Args>
Handler* counted(RouteServices& s, std::size_t route, Args&&... args)
{
    return new Counted<RouteHandler>(s.counters, route, std::forward<Args>(args)...);
}

} // namespace

const RouteEntry ROUTES[] = {
    {"updatePosition", "updatePosition", false, false,
     [](RouteServices& s, std::size_t r)
     {
         return counted<PositionHandler>(s, r, &s.world, &s.counters, s.limits.nameBytes,
                                         s.limits.wideAnswerWait);
     }},
    {"sendMessage", "sendMessage", false, false,
     [](RouteServices& s, std::size_t r)
     {
         return counted<SendMessageHandler>(s, r, &s.messageIntake, s.limits.messageTextBytes,
                                            s.limits.nameBytes);
     }},
    {"map", "/map", true, true,
     [](RouteServices& s, std::size_t r) { return counted<MapPageHandler>(s, r); }},
    {"map.json", "/map.json", true, true,
     [](RouteServices& s, std::size_t r)
     { return counted<MapDataHandler>(s, r, &s.world, s.limits.wideAnswerWait); }},
    {"players", "/players", true, true,
     [](RouteServices& s, std::size_t r)
     { return counted<PlayersHandler>(s, r, &s.world, s.limits.wideAnswerWait); }},
    {"metrics", "/metrics", true, true,
     [](RouteServices& s, std::size_t r)
     { return counted<MetricsHandler>(s, r, &s.world, &s.counters, &s.frontGauge, &s.messages); }},
    {"messages", "/messages", true, true,
     [](RouteServices& s, std::size_t r)
     { return counted<MessagesHandler>(s, r, &s.messages, s.limits.messageWait, s.limits.nameBytes); }},
    {"events", "/events", true, true,
     [](RouteServices& s, std::size_t r)
     { return counted<EventsHandler>(s, r, &s.messages, &s.world, s.limits); }},
    {"other", "", false, false,
     [](RouteServices& s, std::size_t r) { return counted<UnhandledRequestHandler>(s, r); }},
};

const std::size_t ROUTE_COUNT = std::size(ROUTES);

namespace
{

// The path of a request target: an origin-form target up to its query, an absolute-form
// one without its scheme and authority ("http://host/players?x" is "/players").
std::string_view pathOf(std::string_view uri)
{
    std::string_view path = uri;
    const std::size_t scheme = uri.find("://");
    if (!uri.empty() && uri.front() != '/' && scheme != std::string_view::npos)
    {
        const std::size_t start = uri.find_first_of("/?#", scheme + 3);
        path = start == std::string_view::npos ? std::string_view() : uri.substr(start);
    }
    path = path.substr(0, path.find_first_of("?#"));
    return path.empty() ? std::string_view("/") : path;
}

} // namespace

std::size_t routeOf(const std::string& uri)
{
    // Exact paths first, so that a route word in a query (a bot named updatePositionBot
    // reading its messages) never takes the request elsewhere; then the words anywhere in
    // the URI, as bots have always sent them.
    const std::string_view path = pathOf(uri);
    for (std::size_t i = 0; i + 1 < ROUTE_COUNT; ++i)
    {
        if (ROUTES[i].exactPath && path == ROUTES[i].match)
            return i;
    }
    for (std::size_t i = 0; i + 1 < ROUTE_COUNT; ++i)
    {
        if (!ROUTES[i].exactPath && uri.find(ROUTES[i].match) != std::string::npos)
            return i;
    }
    return ROUTE_COUNT - 1;
}
