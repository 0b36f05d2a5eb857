#include "EventsHandler.h"

#include "EmptyAnswer.h"
#include "Query.h"

#include "world/EventText.h"

#include <Poco/Net/HTTPServerRequest.h>

namespace
{

struct Asked
{
    MessageBoard::StreamQuery messages;
    std::optional<Poco::UInt32> radius;
};

Asked parseQuery(const Poco::Net::HTTPServerRequest& request, std::size_t maxNameBytes)
{
    const std::string& uri = request.getURI();
    Asked asked;
    if (std::optional<std::string> name = queryParameter(uri, "for"))
    {
        if (name->size() > maxNameBytes)
            throw BadQuery("Invalid \"for\": longer than " + std::to_string(maxNameBytes) + " bytes");
        asked.messages.forName = std::move(*name);
    }
    if (const std::optional<std::string> after = queryParameter(uri, "after"))
        asked.messages.after = wholeNumber("after", *after);
    // A browser's EventSource resumes with the header; it wins over the after it was opened with.
    const std::string lastId = request.get("Last-Event-ID", "");
    if (!lastId.empty())
        asked.messages.after = wholeNumber("Last-Event-ID", lastId);
    if (const std::optional<std::string> reach = queryParameter(uri, "near"))
    {
        const char* const reason = "Invalid \"near\": not a whole number from 0 to 4294967295";
        std::uint64_t radius = ~std::uint64_t(0);
        try
        {
            radius = wholeNumber("near", *reach);
        }
        catch (const BadQuery&)
        {
        }
        if (radius > 0xFFFFFFFFu)
            throw BadQuery(reason);
        if (!asked.messages.forName)
            throw BadQuery("Invalid \"near\": it needs \"for\", the player it is near");
        asked.radius = static_cast<Poco::UInt32>(radius);
    }
    return asked;
}

} // namespace

void EventsHandler::handle(MemoryRequest& request, MemoryResponse& response)
{
    Asked asked;
    try
    {
        asked = parseQuery(request, _limits.nameBytes);
    }
    catch (const BadQuery& exc)
    {
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.what());
        return;
    }
    // Keys per bot: a bot hears only what is for it.
    if (_pGuard && !_pGuard->mayReadFor(_bot, asked.messages.forName, response))
        return;

    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("text/event-stream");
    response.set("Cache-Control", "no-cache");
    // nginx would otherwise hold the events back in its buffer.
    response.set("X-Accel-Buffering", "no");
    AnswerStream::Options options;
    options.pingEvery = _limits.eventPing;
    options.ping = EVENT_PING;
    options.queueLimit = _limits.eventQueue;
    options.overflow = EVENT_RESET;
    if (asked.radius)
        options.ended = _pWorld->nearStreamEnd();
    const std::shared_ptr<AnswerStream> pStream = response.stream(std::move(options));
    // A HEAD has its header and nothing more.
    if (!pStream->open())
        return;
    // The kept messages come at once: half the queue, so that the stream is not ended for them.
    asked.messages.backlogBytes = _limits.eventQueue / 2;
    if (_pGuard)
        _pGuard->holdStream(caller(), pStream);
    _pBoard->subscribe(asked.messages, pStream);
    if (asked.radius)
        _pWorld->watchNear(*asked.messages.forName, *asked.radius, pStream);
}
