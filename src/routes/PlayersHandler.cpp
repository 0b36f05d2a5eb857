#include "PlayersHandler.h"

#include "NearQuery.h"

#include <Poco/Net/HTTPServerRequest.h>

void PlayersHandler::answer(const Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response, std::string& body)
{
    _pWorld->render(body, lookNear(request.getURI(), _pWorld->maxPlayers()));
    response.setContentType("application/json");
}
