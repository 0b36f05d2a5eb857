/*
 * Builds the map's JSON answer. writePlayers writes the leading fields and the player list and
 * leaves the object open. One renderMapData overload then closes it for the whole world; the other
 * adds a query's counts and area grid first. MapDataHandler::answer picks the path by whether the
 * URI carries a query. The whole-world map is answered through the world's shared map, so readers
 * close together in time reuse one rendering.
 */
#include "MapDataHandler.h"

#include "NearQuery.h"
#include "PlayersHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <charconv>

namespace
{

// Appended in place: a world of 100,000 players is an 8.7 MB answer, and a stream's
// formatting cost the serving thread about 100 ms of it.
void appendNumber(std::string& out, Poco::UInt64 value)
{
    char text[24];
    // 24 characters hold any 64-bit unsigned value, which has at most 20 digits. to_chars writes
    // no terminator, so the length comes from ptr.
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

// Three decimals, as printf's "%.3f" writes them.
void appendFixed(std::string& out, double value)
{
    char text[64];
    // Fixed notation with three decimals, so 2.5 is written as 2.500.
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 3);
    out.append(text, static_cast<std::size_t>(result.ptr - text));
}

void writePlayers(std::string& out, const std::vector<World::PlayerView>& players, Poco::UInt64 reportsStored,
                  double seconds)
{
    // Reserves 64 bytes for the frame and 96 per player beyond its name, so most answers need at
    // most one allocation.
    std::size_t bytes = 64;
    for (const World::PlayerView& player : players)
        bytes += player.writtenName.size() + 96;
    out.reserve(bytes);
    out += "{\"seconds\": ";
    appendFixed(out, seconds);
    out += ", \"reportsStored\": ";
    appendNumber(out, reportsStored);
    out += ", \"players\": [";
    // The first player follows a bare newline and later ones follow ",\n", so no trailing comma is
    // ever written.
    const char* separator = "\n";
    for (const World::PlayerView& player : players)
    {
        // Written as the players' answer texts write it, which the view kept.
        out += separator;
        out += "{\"name\": \"";
        out += player.writtenName;
        out += "\", \"x\": ";
        appendNumber(out, player.x);
        out += ", \"y\": ";
        appendNumber(out, player.y);
        out += ", \"z\": ";
        appendNumber(out, player.z);
        out += ", \"silent\": ";
        appendFixed(out, player.secondsSilent);
        out += '}';
        separator = ",\n";
    }
    // The object is left open so that each overload can add its own fields before the closing
    // brace.
    out += "\n]";
}

bool hasQuery(const std::string& uri)
{
    const std::size_t question = uri.find('?');
    // A '?' that ends the URI, or is followed by '#', means no query, as in /map? or /map?#top.
    return question != std::string::npos && question + 1 < uri.size() && uri[question + 1] != '#';
}

} // namespace

std::string renderMapData(const std::vector<World::PlayerView>& players, Poco::UInt64 reportsStored,
                          double seconds)
{
    std::string out;
    writePlayers(out, players, reportsStored, seconds);
    out += "}\n";
    return out;
}

std::string renderMapData(const World::MapView& view, const World::MapQuery& query,
                          Poco::UInt64 reportsStored, double seconds)
{
    std::string out;
    writePlayers(out, view.players, reportsStored, seconds);
    out += ", \"known\": ";
    appendNumber(out, view.known);
    out += ", \"matched\": ";
    appendNumber(out, view.matched);
    if (!view.areas.empty())
    {
        const char axes[] = "xyz";
        out += ",\n\"areas\": {\"plane\": \"";
        // axisA and axisB index "xyz", so axes 0 and 2 write the plane "xz".
        out += axes[query.axisA];
        out += axes[query.axisB];
        out += "\", \"low\": [";
        appendNumber(out, coordinate(view.box.low, query.axisA));
        out += ", ";
        appendNumber(out, coordinate(view.box.low, query.axisB));
        out += "], \"high\": [";
        appendNumber(out, coordinate(view.box.high, query.axisA));
        out += ", ";
        appendNumber(out, coordinate(view.box.high, query.axisB));
        out += "], \"grid\": ";
        appendNumber(out, query.grid);
        out += ", \"counts\": [";
        for (std::size_t i = 0; i < view.areas.size(); ++i)
        {
            // Counts are written in rows of grid values. With grid 3, six counts come out as
            // 1,2,3,\n4,5,6.
            out += i == 0 ? "" : i % query.grid == 0 ? ",\n" : ",";
            appendNumber(out, view.areas[i]);
        }
        out += "]}";
    }
    out += "}\n";
    return out;
}

void MapDataHandler::answer(const Poco::Net::HTTPServerRequest& request, MemoryResponse& response,
                            std::string& body)
{
    // Without a query, the whole world, as always.
    std::optional<World::MapQuery> query;
    if (hasQuery(request.getURI()))
        query = mapQuery(request.getURI(), _pWorld->maxPlayers());
    // Seconds since PlayerClock's epoch, read each time it is called, so a shared rendering stamps
    // the time it was built.
    const auto seconds = []
    { return std::chrono::duration<double>(PlayerClock::now().time_since_epoch()).count(); };
    if (query)
    {
        const World::MapView view = _pWorld->mapView(*query);
        // A queried map is rendered for this request alone, and its text goes into body.
        body = renderMapData(view, *query, _pWorld->counts().reportsStored, seconds());
    }
    else
    {
        // The whole world's map is the big one: readers asking within a moment share it.
        // Built on another thread too, so what it needs is held by value.
        const World::RenderMap render =
            [seconds](const std::vector<World::PlayerView>& players, Poco::UInt64 reportsStored)
        { return renderMapData(players, reportsStored, seconds()); };
        // share answers the response from the world's shared map, and body is left untouched on
        // this path.
        share(response, "application/json", _wait,
              [&](const SharedAnswer::Wait& wait) { return _pWorld->sharedMap(render, wait); });
    }
    // The content type is set on both paths, including after share.
    response.setContentType("application/json");
}
