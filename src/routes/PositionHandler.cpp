#include "PositionHandler.h"

#include "world/Report.h"

#include "routes/EmptyAnswer.h"
#include "front/ConnectionSocket.h"
#include "front/HeldAnswers.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <algorithm>
#include <sstream>

namespace
{

// Reads the body, or returns false as soon as it is known to be too large.
bool readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              std::string& body)
{
    constexpr std::size_t limit = PositionHandler::MAX_BODY_SIZE;
    if (request.hasContentLength())
    {
        const Poco::Int64 length = request.getContentLength64();
        if (length > static_cast<Poco::Int64>(limit))
            return false;
        // Memory follows what arrives, not what a header promises.
        body.reserve(std::min(static_cast<std::size_t>(length), std::size_t(64 * 1024)));
    }
    // Invite the body only once it is known to be welcome.
    if (request.getExpectContinue())
        response.sendContinue();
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

// Status 200 and the answer, with no content length: it ends where the connection does.
// Header and answer leave in one call; what the client cannot take at once waits in the
// server front, not in this thread.
void sendAnswer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                std::string&& answer)
{
    response.setKeepAlive(false);
    auto* pSocket = dynamic_cast<ConnectionSocket*>(
        static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket().impl());
    if (!pSocket)
    {
        response.send().write(answer.data(), static_cast<std::streamsize>(answer.size()));
        return;
    }
    std::ostringstream head;
    response.write(head);
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
        answer.clear();
    pSocket->sendNow(head.str(), std::move(answer));
}

} // namespace

PositionHandler::PositionHandler(World* pWorld, Counters* pCounters) : _pWorld(pWorld), _pCounters(pCounters)
{
}

void PositionHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response)
{
    std::string body;
    if (!readBody(request, response, body))
    {
        _pCounters->countRefusal(Counters::Refusal::TooLarge);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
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
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.what());
        return;
    }

    if (!HeldAnswers::admits(_pWorld->answerSizeHint() + report.text.size()))
    {
        _pCounters->countRefusal(Counters::Refusal::Busy);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                    "Too many answers waiting for slow readers; try again shortly");
        return;
    }
    std::string answer;
    if (_pWorld->update(std::move(report), answer) == World::Update::TableFull)
    {
        _pCounters->countRefusal(Counters::Refusal::TableFull);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                    "Player table full: " + std::to_string(_pWorld->maxPlayers()) + " players are known");
        return;
    }

    sendAnswer(request, response, std::move(answer));
}
