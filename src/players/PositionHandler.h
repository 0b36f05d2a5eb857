#pragma once

#include "PlayerTable.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <mutex>

class PositionHandler : public Poco::Net::HTTPRequestHandler
{
public:
    // Reports are a few hundred bytes; anything past this is refused unread.
    static constexpr std::size_t MAX_BODY_SIZE = 1024 * 1024;

    PositionHandler(PlayerTable* pPlayers, std::mutex* pPlayersMutex);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    void removeStalePlayers(PlayerClock::time_point now);

private:
    PlayerTable* _pPlayers;
    std::mutex* _pPlayersMutex;
};
