/*
 * Makes one decision per request from its header. The route comes from the URI, then the password
 * gate rules, then the read-only check, and finally the route's handler is built and wrapped by
 * the bot guard when one exists. Bot rules and the clock are set before serving, and setClock must
 * follow setBotRules, or the guard never gets the clock.
 */
#include "Factory.h"

#include "ReadOnlyHandler.h"

#include <Poco/Net/HTTPServerRequest.h>

Factory::Factory(std::string password, const RouteLimits& limits,
                 const std::vector<std::string>& trustedProxies)
    : _limits(limits), _world(limits.maxPlayers, limits.sharedAnswerAge, limits.sharedAnswerBytes),
      _gate(std::move(password), limits, trustedProxies)
{
}

void Factory::setBotRules(std::shared_ptr<BotKeys> pKeys, std::optional<double> reportsPerSecond)
{
    // With neither keys nor a rate, no guard is made, and decide hands out unwrapped handlers.
    if (!pKeys && !reportsPerSecond)
        return;
    _pGuard = std::make_unique<BotGuard>(_counters, std::move(pKeys), reportsPerSecond, _limits);
    _gate.setBotGuard(_pGuard.get());
}

void Factory::setClock(std::function<PasswordGate::Clock::time_point()> clock)
{
    // A guard created after this call keeps its own clock.
    if (_pGuard)
        _pGuard->setClock(clock);
    _world.setShareClock(clock);
    _gate.setClock(std::move(clock));
}

RequestGate::Decision Factory::decide(const Poco::Net::HTTPServerRequest& request)
{
    const std::size_t route = routeOf(request.getURI());
    Decision decision;
    Caller caller;
    decision.admitted = _gate.admits(request, ROUTES[route].readOnly, decision.pHandler, &caller);
    if (!decision.admitted)
    {
        // Every refusal from the gate is counted as a password refusal, and the decision carries
        // whatever handler the gate supplied.
        _counters.countPasswordRefusal();
        return decision;
    }
    // A read-only route admits only reading requests; any other request gets NotReadingHandler and
    // is not counted as a password refusal.
    if (ROUTES[route].readOnly && ReadOnlyHandler::notReading(request))
    {
        decision.admitted = false;
        decision.pHandler = std::make_unique<NotReadingHandler>();
        return decision;
    }
    decision.pHandler.reset(ROUTES[route].make(_services, route));
    // Keys per bot and the rate per bot: the handler learns whose request it is.
    if (_pGuard)
        decision.pHandler.reset(_pGuard->scope(caller, ROUTES[route].label, decision.pHandler.release()));
    return decision;
}

Poco::Net::HTTPRequestHandler* Factory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // The handler is handed over whether or not the request was admitted; the admitted flag goes
    // unused here.
    return decide(request).pHandler.release();
}
