#include "PlayersHandler.h"

#include "NearQuery.h"

#include <Poco/Net/HTTPServerRequest.h>

void PlayersHandler::answer(const Poco::Net::HTTPServerRequest& request, MemoryResponse& response,
                            std::string& body)
{
    // The whole world's answer is the big one: readers asking within a moment share it.
    const std::optional<ReachFrom> reach = lookNear(request.getURI(), _pWorld->maxPlayers());
    if (reach)
        _pWorld->peek(body, reach);
    else
        share(response, "application/json", _wait,
              [this](const SharedAnswer::Wait& wait) { return _pWorld->sharedPlayers(wait); });
    response.setContentType("application/json");
}
