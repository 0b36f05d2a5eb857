#include "MapDataHandler.h"

#include <Poco/JSON/Stringifier.h>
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

} // namespace

std::string renderMapData(const std::vector<World::PlayerView>& players, Poco::UInt64 reportsStored,
                          double seconds)
{
    std::ostringstream out;
    out << "{\"seconds\": " << fixed(seconds) << ", \"reportsStored\": " << reportsStored
        << ", \"players\": [";
    const char* separator = "\n";
    for (const World::PlayerView& player : players)
    {
        out << separator << "{\"name\": ";
        Poco::JSON::Stringifier::formatString(player.name, out);
        out << ", \"x\": " << player.x << ", \"y\": " << player.y << ", \"z\": " << player.z
            << ", \"silent\": " << fixed(player.secondsSilent) << "}";
        separator = ",\n";
    }
    out << "\n]}\n";
    return out.str();
}

void MapDataHandler::answer(Poco::Net::HTTPServerResponse& response, std::string& body)
{
    const std::vector<World::PlayerView> players = _pWorld->view();
    const double seconds = std::chrono::duration<double>(PlayerClock::now().time_since_epoch()).count();
    body = renderMapData(players, _pWorld->counts().reportsStored, seconds);
    response.setContentType("application/json");
}
