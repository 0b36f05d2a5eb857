#include "SendMessageHandler.h"

#include "EmptyAnswer.h"
#include "world/MessagePost.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <iostream>

void SendMessageHandler::handle(MemoryRequest& request, MemoryResponse& response)
{
    // The line and its end in one write: serving threads print at once, and the standard
    // output takes each write whole.
    std::cout << " Handling Send message\n" << std::flush;
    // The server has read the whole body, within its limit, before the handler runs.
    const std::string& body = request.body();
    if (!body.empty())
    {
        MessagePost post;
        try
        {
            post = parseMessagePost(body, _maxTextBytes, _maxNameBytes);
        }
        catch (const BadMessage& exc)
        {
            sendRefusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.what());
            return;
        }
        // Keys per bot: a bot speaks only in its own name.
        if (_pGuard && !_pGuard->mayPostAs(_bot, post.from, response))
            return;
        if (const std::optional<std::string> why = _pIntake->post(post))
        {
            sendRefusal(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE, *why);
            return;
        }
    }
    sendEmptyAnswer(response, Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
}
