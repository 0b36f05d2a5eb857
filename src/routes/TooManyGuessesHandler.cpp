/*
 * Answers 429, with Retry-After set to the hold in whole seconds and the same count given in the
 * reason.
 */
#include "TooManyGuessesHandler.h"

#include "EmptyAnswer.h"

void TooManyGuessesHandler::handle(MemoryRequest&, MemoryResponse& response)
{
    const std::string wait = std::to_string(_hold.count());
    response.set("Retry-After", wait);
    sendRefusal(response, Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                "Too many wrong passwords from this address; wait " + wait + " seconds");
}
