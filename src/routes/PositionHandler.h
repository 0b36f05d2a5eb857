#pragma once

#include "routes/Counters.h"
#include "world/World.h"

#include <Poco/Net/HTTPRequestHandler.h>

class PositionHandler : public Poco::Net::HTTPRequestHandler
{
public:
    // Reports are a few hundred bytes; anything past this is refused unread.
    static constexpr std::size_t MAX_BODY_SIZE = 1024 * 1024;

    PositionHandler(World* pWorld, Counters* pCounters);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    World* _pWorld;
    Counters* _pCounters;
};
