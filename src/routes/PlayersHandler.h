#pragma once

#include "ReadOnlyHandler.h"
#include "world/World.h"

#include <optional>

// The player list a report gets, without reporting anything; with near=R and x, y, z,
// the players near that point, as a report there would get them.
class PlayersHandler : public ReadOnlyHandler
{
public:
    PlayersHandler(World* pWorld, std::chrono::milliseconds wait) : _pWorld(pWorld), _wait(wait) {}

protected:
    void answer(const Poco::Net::HTTPServerRequest& request, MemoryResponse& response,
                std::string& body) override;

private:
    World* _pWorld;
    const std::chrono::milliseconds _wait; // for a whole answer built afresh off the serving thread
};
