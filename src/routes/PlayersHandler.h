#pragma once

#include "world/World.h"
#include "ReadOnlyHandler.h"

// The player list a report gets, without reporting anything.
class PlayersHandler : public ReadOnlyHandler
{
public:
    explicit PlayersHandler(World* pWorld) : _pWorld(pWorld) {}

protected:
    void answer(Poco::Net::HTTPServerResponse& response, std::string& body) override;

private:
    World* _pWorld;
};
