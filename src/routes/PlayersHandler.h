#pragma once

#include "ReadOnlyHandler.h"
#include "world/World.h"

#include <optional>

// The player list a report gets, without reporting anything; with near=R and x, y, z,
// the players near that point, as a report there would get them.
class PlayersHandler : public ReadOnlyHandler
{
public:
    explicit PlayersHandler(World* pWorld) : _pWorld(pWorld) {}

protected:
    void answer(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                std::string& body) override;

private:
    World* _pWorld;
};
