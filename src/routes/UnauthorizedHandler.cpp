#include "UnauthorizedHandler.h"

#include <Poco/Net/HTTPServerResponse.h>

void UnauthorizedHandler::handleRequest(Poco::Net::HTTPServerRequest&,
                                        Poco::Net::HTTPServerResponse& response)
{
    static const std::string text = "The shared password is needed: any user name, the shared password.\n";
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
    response.set("WWW-Authenticate", "Basic realm=\"Quorvane\"");
    response.setContentType("text/plain; charset=utf-8");
    response.sendBuffer(text.data(), text.size());
}
