#include "ReadOnlyHandler.h"

#include "front/BufferedResponse.h"

#include <Poco/Net/HTTPServerRequest.h>

namespace
{

bool hasBody(const Poco::Net::HTTPServerRequest& request)
{
    return request.getChunkedTransferEncoding() ||
           (request.hasContentLength() && request.getContentLength64() > 0);
}

} // namespace

void ReadOnlyHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response)
{
    const std::string& method = request.getMethod();
    if ((method != Poco::Net::HTTPRequest::HTTP_GET && method != Poco::Net::HTTPRequest::HTTP_HEAD) ||
        hasBody(request))
    {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
        response.set("Allow", "GET, HEAD");
        response.send();
        return;
    }
    std::string body;
    answer(response, body);
    // Every answer is of the moment it was asked for.
    response.set("Cache-Control", "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    sendWhole(response, std::move(body));
}
