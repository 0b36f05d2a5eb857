#include "PositionHandler.h"

#include "world/Report.h"

#include "front/BufferedResponse.h"
#include "routes/EmptyAnswer.h"
#include "routes/NearQuery.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace
{

// The front has read the whole body already and refused one over its limit; this
// check keeps the handler sound behind any other server.
bool readBody(Poco::Net::HTTPServerRequest& request, std::string& body, std::size_t limit)
{
    if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(limit))
        return false;
    std::istream& in = request.stream();
    char buffer[8192];
    while (in)
    {
        in.read(buffer, sizeof(buffer));
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (body.size() > limit)
            return false;
    }
    if (in.bad())
        throw Poco::IOException("Cannot read the report body");
    return true;
}

} // namespace

PositionHandler::PositionHandler(World* pWorld, Counters* pCounters, std::size_t maxBodyBytes,
                                 std::size_t maxNameBytes)
    : _pWorld(pWorld), _pCounters(pCounters), _maxBodyBytes(maxBodyBytes), _maxNameBytes(maxNameBytes)
{
}

void PositionHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response)
{
    std::string body;
    if (!readBody(request, body, _maxBodyBytes))
    {
        _pCounters->countRefusal(Counters::Refusal::TooLarge);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
                    "Report larger than " + std::to_string(_maxBodyBytes) + " bytes");
        return;
    }

    const auto refuse = [&](const std::string& reason)
    {
        _pCounters->countRefusal(Counters::Refusal::BadRequest);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, reason);
    };
    Report report;
    std::optional<Near> reach;
    try
    {
        reach = reportNear(request.getURI(), _pWorld->maxPlayers());
        report = parseReport(body, _maxNameBytes);
    }
    catch (const BadQuery& exc)
    {
        refuse(exc.what());
        return;
    }
    catch (const BadReport& exc)
    {
        refuse(exc.what());
        return;
    }

    // Keys per bot and the rate per bot: only the key's own name, not too fast.
    if (_pGuard && !_pGuard->mayReport(_bot, report.name, response))
        return;

    std::string answer;
    if (_pWorld->update(std::move(report), answer, reach) == World::Update::TableFull)
    {
        _pCounters->countRefusal(Counters::Refusal::TableFull);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                    "Player table full: " + std::to_string(_pWorld->maxPlayers()) + " players are known");
        return;
    }
    sendWhole(response, std::move(answer));
}
