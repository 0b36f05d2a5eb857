#include "PlayersHandler.h"

void PlayersHandler::answer(Poco::Net::HTTPServerResponse& response, std::string& body)
{
    _pWorld->render(body);
    response.setContentType("application/json");
}
