#include "UnhandledRequestHandler.h"

#include "EmptyAnswer.h"

#include <iostream>

void UnhandledRequestHandler::handle(MemoryRequest&, MemoryResponse& response)
{
    std::cout << " ERROR. Cannot handle the request" << std::endl;
    sendEmptyAnswer(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
}
