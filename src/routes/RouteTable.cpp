#include "RouteTable.h"

#include "MapDataHandler.h"
#include "MapPageHandler.h"
#include "MessagesHandler.h"
#include "MetricsHandler.h"
#include "PlayersHandler.h"
#include "PositionHandler.h"
#include "SendMessageHandler.h"
#include "UnhandledRequestHandler.h"

#include <iterator>

using Handler = Poco::Net::HTTPRequestHandler;

const RouteEntry ROUTES[] = {
    {"updatePosition", "updatePosition", false, false,
     [](RouteServices& s) -> Handler*
     { return new PositionHandler(&s.world, &s.counters, s.limits.bodyBytes, s.limits.nameBytes); }},
    {"sendMessage", "sendMessage", false, false,
     [](RouteServices& s) -> Handler*
     { return new SendMessageHandler(&s.messages, s.limits.messageTextBytes, s.limits.nameBytes); }},
    {"map", "/map", true, true, [](RouteServices&) -> Handler* { return new MapPageHandler; }},
    {"map.json", "/map.json", true, true,
     [](RouteServices& s) -> Handler* { return new MapDataHandler(&s.world); }},
    {"players", "/players", true, true,
     [](RouteServices& s) -> Handler* { return new PlayersHandler(&s.world); }},
    {"metrics", "/metrics", true, true,
     [](RouteServices& s) -> Handler*
     { return new MetricsHandler(&s.world, &s.counters, &s.frontGauge, &s.messages); }},
    {"messages", "/messages", true, true,
     [](RouteServices& s) -> Handler*
     { return new MessagesHandler(&s.messages, s.limits.messageWait, s.limits.nameBytes); }},
    {"other", "", false, false, [](RouteServices&) -> Handler* { return new UnhandledRequestHandler; }},
};

const std::size_t ROUTE_COUNT = std::size(ROUTES);

std::size_t routeOf(const std::string& uri)
{
    const std::string path = uri.substr(0, uri.find('?'));
    for (std::size_t i = 0; i + 1 < ROUTE_COUNT; ++i)
    {
        const RouteEntry& entry = ROUTES[i];
        if (!entry.exactPath && uri.find(entry.match) != std::string::npos)
            return i;
        if (entry.exactPath && path == entry.match)
            return i;
    }
    return ROUTE_COUNT - 1;
}
