#include "PlayersHandler.h"

#include "NearQuery.h"

#include <Poco/Net/HTTPServerRequest.h>

void PlayersHandler::answer(const Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response, std::string& body)
{
    // The whole world's answer is the big one: readers asking within a moment share it.
    const std::optional<ReachFrom> reach = lookNear(request.getURI(), _pWorld->maxPlayers());
    if (reach)
        _pWorld->peek(body, reach);
    else
        share(response, _pWorld->sharedPlayers());
    response.setContentType("application/json");
}
