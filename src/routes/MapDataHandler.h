#pragma once

#include "world/World.h"
#include "ReadOnlyHandler.h"

// What the map's page polls: every player with the seconds since its last report,
// and the count of reports stored with the server's clock, for a rate.
class MapDataHandler : public ReadOnlyHandler
{
public:
    explicit MapDataHandler(World* pWorld) : _pWorld(pWorld) {}

protected:
    void answer(Poco::Net::HTTPServerResponse& response, std::string& body) override;

private:
    World* _pWorld;
};

// The answer's JSON text.
std::string renderMapData(const std::vector<World::PlayerView>& players, Poco::UInt64 reportsStored,
                          double seconds);
