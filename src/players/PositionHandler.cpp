#include "PositionHandler.h"

#include "Report.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBufferAllocator.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>

namespace
{

// Reads the body, or returns false as soon as it is known to be too large.
bool readBody(Poco::Net::HTTPServerRequest& request, std::string& body)
{
    constexpr std::size_t limit = PositionHandler::MAX_BODY_SIZE;
    if (request.hasContentLength())
    {
        const Poco::Int64 length = request.getContentLength64();
        if (length > static_cast<Poco::Int64>(limit))
            return false;
        body.reserve(static_cast<std::size_t>(length));
    }
    std::istream& in = request.stream();
    char buffer[8192];
    while (in)
    {
        in.read(buffer, sizeof(buffer));
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (body.size() > limit)
            return false;
    }
    // The stream turns a time-out or reset into a bad state; a cut-off body must not
    // be taken for a whole one.
    if (in.bad())
        throw Poco::IOException("Cannot read the report body");
    return true;
}

void refuse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
            const std::string& reason)
{
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.setContentType("text/plain; charset=utf-8");
    const std::string text = reason + "\n";
    response.sendBuffer(text.data(), text.size());
}

// Status 200 and the answer, with no content length: it ends where the connection does.
void sendAnswer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const std::string& answer)
{
    response.setKeepAlive(false);
    std::ostream& out = response.send();
    // The library's stream sends in pieces of its buffer's size, header and all: a
    // small answer goes out in one piece, a large one is better sent in one call.
    auto* pRequest = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!pRequest || request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD ||
        answer.size() < Poco::Net::HTTPBufferAllocator::BUFFER_SIZE)
    {
        out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
        return;
    }
    out.flush();
    Poco::Net::StreamSocket& socket = pRequest->socket();
    // A client that stops reading gives up its thread after the request time-out.
    socket.setSendTimeout(pRequest->session().getTimeout());
    for (std::size_t sent = 0; sent < answer.size();)
    {
        const int n = socket.sendBytes(answer.data() + sent, static_cast<int>(answer.size() - sent));
        if (n <= 0)
            throw Poco::IOException("Cannot send the answer");
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

PositionHandler::PositionHandler(World* pWorld, Counters* pCounters) : _pWorld(pWorld), _pCounters(pCounters)
{
}

void PositionHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response)
{
    std::string body;
    if (!readBody(request, body))
    {
        _pCounters->countRefusal(Counters::Refusal::TooLarge);
        refuse(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
               "Report larger than " + std::to_string(MAX_BODY_SIZE) + " bytes");
        return;
    }

    Report report;
    try
    {
        report = parseReport(body);
    }
    catch (const BadReport& exc)
    {
        _pCounters->countRefusal(Counters::Refusal::BadRequest);
        refuse(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.what());
        return;
    }

    std::string answer;
    if (_pWorld->update(std::move(report), answer) == World::Update::TableFull)
    {
        _pCounters->countRefusal(Counters::Refusal::TableFull);
        refuse(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
               "Player table full: " + std::to_string(World::MAX_PLAYERS) + " players are known");
        return;
    }

    sendAnswer(request, response, answer);
}
