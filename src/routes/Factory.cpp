#include "Factory.h"

#include <Poco/Net/HTTPServerRequest.h>

Factory::Factory(std::string password, const RouteLimits& limits,
                 const std::vector<std::string>& trustedProxies)
    : _limits(limits), _world(limits.players), _gate(std::move(password), limits, trustedProxies)
{
}

RequestGate::Decision Factory::decide(const Poco::Net::HTTPServerRequest& request)
{
    const std::size_t route = routeOf(request.getURI());
    Decision decision;
    decision.admitted = _gate.admits(request, ROUTES[route].readOnly, decision.pHandler);
    if (!decision.admitted)
    {
        _counters.countPasswordRefusal();
        return decision;
    }
    decision.pHandler.reset(ROUTES[route].make(_services, route));
    return decision;
}

Poco::Net::HTTPRequestHandler* Factory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    return decide(request).pHandler.release();
}
