#pragma once

#include "routes/BotGuard.h"
#include "routes/Counters.h"
#include "world/World.h"

#include <Poco/Net/HTTPRequestHandler.h>

class PositionHandler : public Poco::Net::HTTPRequestHandler, public Guarded
{
public:
    // A body past maxBodyBytes is refused unread; a name past maxNameBytes is a bad report.
    PositionHandler(World* pWorld, Counters* pCounters, std::size_t maxBodyBytes, std::size_t maxNameBytes);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    World* _pWorld;
    Counters* _pCounters;
    std::size_t _maxBodyBytes;
    std::size_t _maxNameBytes;
};
