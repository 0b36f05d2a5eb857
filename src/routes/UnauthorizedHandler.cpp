/*
 * Answers 401 with a Basic challenge, telling the client that any user name goes with the shared
 * password.
 */
#include "UnauthorizedHandler.h"

#include "EmptyAnswer.h"

void UnauthorizedHandler::handle(MemoryRequest&, MemoryResponse& response)
{
    response.set("WWW-Authenticate", "Basic realm=\"Quorvane\"");
    sendRefusal(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED,
                "The shared password is needed: any user name, the shared password.");
}
