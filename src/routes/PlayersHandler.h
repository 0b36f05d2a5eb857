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

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

protected:
    void answer(Poco::Net::HTTPServerResponse& response, std::string& body) override;

private:
    World* _pWorld;
    std::optional<NearPoint> _near;
    std::optional<std::string> _refusal; // why the query cannot be used
};

// Fills a read-only answer with a 400 and its reason.
void refuseQuery(Poco::Net::HTTPServerResponse& response, std::string& body, const std::string& reason);
