#include "PlayersHandler.h"

#include "NearQuery.h"

#include <Poco/Net/HTTPServerRequest.h>

void refuseQuery(Poco::Net::HTTPServerResponse& response, std::string& body, const std::string& reason)
{
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    response.setContentType("text/plain; charset=utf-8");
    body = reason + "\n";
}

void PlayersHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                   Poco::Net::HTTPServerResponse& response)
{
    try
    {
        _near = lookNear(request.getURI(), _pWorld->maxPlayers());
    }
    catch (const BadQuery& exc)
    {
        _refusal = exc.what();
    }
    ReadOnlyHandler::handleRequest(request, response);
}

void PlayersHandler::answer(Poco::Net::HTTPServerResponse& response, std::string& body)
{
    if (_refusal)
        return refuseQuery(response, body, *_refusal);
    // The whole world's answer is the big one: readers asking within a moment share it.
    if (_near)
        _pWorld->render(body, _near);
    else
        share(response, _pWorld->sharedPlayers());
    response.setContentType("application/json");
}
