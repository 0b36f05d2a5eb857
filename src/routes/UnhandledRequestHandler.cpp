#include "UnhandledRequestHandler.h"

#include "EmptyAnswer.h"

#include <iostream>

void UnhandledRequestHandler::handle(MemoryRequest&, MemoryResponse& response)
{
    // In one write, so that lines from several threads do not run together.
    std::cout << " ERROR. Cannot handle the request\n" << std::flush;
    sendEmptyAnswer(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
}
