#include "ReadOnlyHandler.h"

#include "NearQuery.h"
#include "common/Refusal.h"

#include <Poco/Net/HTTPServerRequest.h>

namespace
{

bool hasBody(const Poco::Net::HTTPServerRequest& request)
{
    return request.getChunkedTransferEncoding() ||
           (request.hasContentLength() && request.getContentLength64() > 0);
}

} // namespace

bool ReadOnlyHandler::refusedAsNotReading(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    const std::string& method = request.getMethod();
    if ((method != Poco::Net::HTTPRequest::HTTP_GET && method != Poco::Net::HTTPRequest::HTTP_HEAD) ||
        hasBody(request))
    {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
        response.set("Allow", "GET, HEAD");
        response.send();
        return true;
    }
    return false;
}

void ReadOnlyHandler::setReadingHeaders(Poco::Net::HTTPServerResponse& response)
{
    response.set("Cache-Control", "no-store");
    response.set("X-Content-Type-Options", "nosniff");
}

void ReadOnlyHandler::handle(MemoryRequest& request, MemoryResponse& response)
{
    if (refusedAsNotReading(request, response))
        return;
    std::string body;
    try
    {
        answer(request, response, body);
    }
    catch (const BadQuery& exc)
    {
        body = refusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.what());
    }
    setReadingHeaders(response);
    response.sendBody(std::move(body));
}
