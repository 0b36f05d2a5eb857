#include "PositionHandler.h"

#include "world/Report.h"

#include "routes/EmptyAnswer.h"
#include "routes/NearQuery.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

PositionHandler::PositionHandler(World* pWorld, Counters* pCounters, std::size_t maxNameBytes,
                                 std::chrono::milliseconds wideWait)
    : _pWorld(pWorld), _pCounters(pCounters), _maxNameBytes(maxNameBytes), _wideWait(wideWait)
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

    // The name outlives the report handed to the world only where a refusal gives its rate back.
    const std::string rated = _pGuard && _pGuard->limitsRate() ? report.name : std::string();
    std::string answer = response.takeRoom();
    // An answer of much of the world is built on the world's background thread, and the
    // connection waits for it without a thread.
    const auto later = [&]() -> World::GiveLater
    {
        std::shared_ptr<LaterAnswer> pLater = response.answerLater(_wideWait, std::nullopt);
        return [pLater](std::string&& body) { pLater->give(std::move(body)); };
    };
    switch (_pWorld->accept(std::move(report), answer, reach, later))
    {
    case World::Outcome::TableFull:
        _pCounters->countRefusal(Counters::Refusal::TableFull);
        if (_pGuard)
            _pGuard->reportNotStored(rated);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                    "Player table full: " + std::to_string(_pWorld->maxPlayers()) + " players are known");
        return;
    case World::Outcome::Later:
        return;
    case World::Outcome::Stored:
        response.sendBody(std::move(answer));
        return;
    }
}
