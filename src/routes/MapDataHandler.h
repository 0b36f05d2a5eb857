#pragma once

#include "ReadOnlyHandler.h"
#include "world/World.h"

#include <optional>

// What the map's page polls: every player with the seconds since its last report,
// and the count of reports stored with the server's clock, for a rate. In a large world
// the page asks for its view only: players near a point (near, x, y, z) or in a box, and
// past `most` of them a count per area of a grid instead (see NearQuery.h).
class MapDataHandler : public ReadOnlyHandler
{
public:
    MapDataHandler(World* pWorld, std::chrono::milliseconds wait) : _pWorld(pWorld), _wait(wait) {}

protected:
    void answer(const Poco::Net::HTTPServerRequest& request, MemoryResponse& response,
                std::string& body) override;

private:
    World* _pWorld;
    const std::chrono::milliseconds _wait; // for a whole answer built afresh off the serving thread
};

// The answer's JSON text.
std::string renderMapData(const std::vector<World::PlayerView>& players, Poco::UInt64 reportsStored,
                          double seconds);
// With a query: the same members, then the world's count, the query's and any counts per area.
std::string renderMapData(const World::MapView& view, const World::MapQuery& query,
                          Poco::UInt64 reportsStored, double seconds);
