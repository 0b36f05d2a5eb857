#include "MapDataHandler.h"

#include "NearQuery.h"
#include "PlayersHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <cstdio>
#include <sstream>

namespace
{

std::string fixed(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

void writePlayers(std::ostream& out, const std::vector<World::PlayerView>& players,
                  Poco::UInt64 reportsStored, double seconds)
{
    out << "{\"seconds\": " << fixed(seconds) << ", \"reportsStored\": " << reportsStored
        << ", \"players\": [";
    const char* separator = "\n";
    for (const World::PlayerView& player : players)
    {
        // Written as the players' answer texts write it, which the view kept.
        out << separator << "{\"name\": \"" << player.writtenName << '"';
        out << ", \"x\": " << player.x << ", \"y\": " << player.y << ", \"z\": " << player.z
            << ", \"silent\": " << fixed(player.secondsSilent) << "}";
        separator = ",\n";
    }
    out << "\n]";
}

bool hasQuery(const std::string& uri)
{
    const std::size_t question = uri.find('?');
    return question != std::string::npos && question + 1 < uri.size() && uri[question + 1] != '#';
}

} // namespace

std::string renderMapData(const std::vector<World::PlayerView>& players, Poco::UInt64 reportsStored,
                          double seconds)
{
    std::ostringstream out;
    writePlayers(out, players, reportsStored, seconds);
    out << "}\n";
    return out.str();
}

std::string renderMapData(const World::MapView& view, const World::MapQuery& query,
                          Poco::UInt64 reportsStored, double seconds)
{
    std::ostringstream out;
    writePlayers(out, view.players, reportsStored, seconds);
    out << ", \"known\": " << view.known << ", \"matched\": " << view.matched;
    if (!view.areas.empty())
    {
        const char axes[] = "xyz";
        out << ",\n\"areas\": {\"plane\": \"" << axes[query.axisA] << axes[query.axisB] << "\", \"low\": ["
            << coordinate(view.box.low, query.axisA) << ", " << coordinate(view.box.low, query.axisB)
            << "], \"high\": [" << coordinate(view.box.high, query.axisA) << ", "
            << coordinate(view.box.high, query.axisB) << "], \"grid\": " << query.grid << ", \"counts\": [";
        for (std::size_t i = 0; i < view.areas.size(); ++i)
            out << (i == 0 ? "" : i % query.grid == 0 ? ",\n" : ",") << view.areas[i];
        out << "]}";
    }
    out << "}\n";
    return out.str();
}

void MapDataHandler::answer(const Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response, std::string& body)
{
    // Without a query, the whole world, as always.
    std::optional<World::MapQuery> query;
    if (hasQuery(request.getURI()))
        query = mapQuery(request.getURI(), _pWorld->maxPlayers());
    const auto seconds = []
    { return std::chrono::duration<double>(PlayerClock::now().time_since_epoch()).count(); };
    if (query)
    {
        const World::MapView view = _pWorld->mapView(*query);
        body = renderMapData(view, *query, _pWorld->counts().reportsStored, seconds());
    }
    else
    {
        // The whole world's map is the big one: readers asking within a moment share it.
        share(response, _pWorld->sharedMap(
                            [&]
                            {
                                const std::vector<World::PlayerView> players = _pWorld->listPlayers();
                                return renderMapData(players, _pWorld->counts().reportsStored, seconds());
                            }));
    }
    response.setContentType("application/json");
}
