#include "PositionHandler.h"

#include "world/Report.h"

#include "routes/EmptyAnswer.h"
#include "routes/NearQuery.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

PositionHandler::PositionHandler(World* pWorld, Counters* pCounters, std::size_t maxNameBytes)
    : _pWorld(pWorld), _pCounters(pCounters), _maxNameBytes(maxNameBytes)
{
}

void PositionHandler::handle(MemoryRequest& request, MemoryResponse& response)
{
    // The server has read the whole body, within its limit, before the handler runs.
    const auto refuse = [&](const std::string& reason)
    {
        _pCounters->countRefusal(Counters::Refusal::BadRequest);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, reason);
    };
    Report report;
    std::optional<Reach> reach;
    try
    {
        reach = reportNear(request.getURI(), _pWorld->maxPlayers());
        report = parseReport(request.body(), _maxNameBytes);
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

    std::string answer = response.takeRoom();
    if (_pWorld->accept(std::move(report), answer, reach) == World::Outcome::TableFull)
    {
        _pCounters->countRefusal(Counters::Refusal::TableFull);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                    "Player table full: " + std::to_string(_pWorld->maxPlayers()) + " players are known");
        return;
    }
    response.sendBody(std::move(answer));
}
