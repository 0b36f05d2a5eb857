/*
 * Passes Poco's handler call on to handle(), only when the server gave its own in-memory request
 * and response.
 */
#include "MemoryExchange.h"

#include <Poco/Exception.h>

void MemoryHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                  Poco::Net::HTTPServerResponse& response)
{
    auto* pRequest = dynamic_cast<MemoryRequest*>(&request);
    auto* pResponse = dynamic_cast<MemoryResponse*>(&response);
    // Any other pair throws before handle() runs.
    if (!pRequest || !pResponse)
        throw Poco::NotImplementedException("a request not read whole into memory");
    handle(*pRequest, *pResponse);
}
