#include "ReadOnlyHandler.h"

#include "NearQuery.h"
#include "common/Refusal.h"

#include <Poco/Net/HTTPServerRequest.h>

namespace
{

bool hasBody(const Poco::Net::HTTPServerRequest& request)
{
    // The reader let only digits through; a length too large for a number is a body too.
    static const std::string none;
    const std::string& length = request.get(Poco::Net::HTTPMessage::CONTENT_LENGTH, none);
    return request.getChunkedTransferEncoding() || length.find_first_not_of('0') != std::string::npos;
}

} // namespace

bool ReadOnlyHandler::notReading(const Poco::Net::HTTPServerRequest& request)
{
    const std::string& method = request.getMethod();
    return (method != Poco::Net::HTTPRequest::HTTP_GET && method != Poco::Net::HTTPRequest::HTTP_HEAD) ||
           hasBody(request);
}

void NotReadingHandler::handle(MemoryRequest&, MemoryResponse& response)
{
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    response.set("Allow", "GET, HEAD");
    response.send();
}

void ReadOnlyHandler::setReadingHeaders(Poco::Net::HTTPServerResponse& response)
{
    response.set("Cache-Control", "no-store");
    response.set("X-Content-Type-Options", "nosniff");
}

void ReadOnlyHandler::handle(MemoryRequest& request, MemoryResponse& response)
{
    std::string body;
    try
    {
        answer(request, response, body);
    }
    catch (const BadQuery& exc)
    {
        body = refusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.what());
    }
    if (_later)
        return;
    setReadingHeaders(response);
    if (_pShared)
        response.sendShared(std::move(_pShared));
    else
        response.sendBody(std::move(body));
}

void ReadOnlyHandler::share(MemoryResponse& response, const std::string& contentType,
                            std::chrono::milliseconds wait, const GetShared& get)
{
    const SharedAnswer::Given given = get(
        [&]() -> SharedAnswer::Give
        {
            // The headers as the answer given at once carries them, in the same order.
            response.set("Age", "0");
            response.setContentType(contentType);
            setReadingHeaders(response);
            std::shared_ptr<LaterAnswer> pLater = response.answerLater(wait, std::nullopt);
            _later = true;
            return [pLater](SharedAnswer::Body pBody)
            {
                if (pBody)
                    pLater->giveShared(std::move(pBody));
            };
        });
    if (_later)
        return;
    _pShared = given.pBody;
    // Whole seconds, as caches count them; Cache-Control stays no-store, since the world
    // itself is what shares it, for a moment.
    response.set("Age", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(given.age).count()));
}
