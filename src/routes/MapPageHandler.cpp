#include "MapPageHandler.h"

#include "MapPage.h"

void MapPageHandler::answer(const Poco::Net::HTTPServerRequest&, MemoryResponse& response, std::string& body)
{
    body = mapPage();
    response.setContentType("text/html; charset=utf-8");
    // The page needs nothing but itself and this server's data: player names come from
    // bots, and even if one slipped into markup it could not load or send anything.
    response.set("Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; "
                                            "style-src 'unsafe-inline'; connect-src 'self'; img-src data:");
}
