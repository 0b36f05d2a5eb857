#include "Factory.h"

#include "routes/PositionHandler.h"
#include "routes/MapDataHandler.h"
#include "routes/MapPageHandler.h"
#include "routes/MetricsHandler.h"
#include "routes/PlayersHandler.h"
#include "Credentials.h"
#include "SendMessageHandler.h"
#include "TooManyGuessesHandler.h"
#include "UnauthorizedHandler.h"
#include "UnhandledRequestHandler.h"

#include <Poco/Net/HTTPServerRequest.h>

namespace
{

const std::string positionWord = "updatePosition";
const std::string messageWord = "sendMessage";

// A read-only route is an exact path (the query aside) in a URI without a route word:
// those go where they always went, whatever their path.
Counters::Route readOnlyRoute(const std::string& uri)
{
    using Route = Counters::Route;
    if (uri.find(positionWord) != std::string::npos || uri.find(messageWord) != std::string::npos)
        return Route::Other;
    const std::string path = uri.substr(0, uri.find('?'));
    if (path == "/map")
        return Route::Map;
    if (path == "/map.json")
        return Route::MapData;
    if (path == "/players")
        return Route::Players;
    if (path == "/metrics")
        return Route::Metrics;
    return Route::Other;
}

} // namespace

Factory::Factory(std::string password, const std::vector<std::string>& trustedProxies)
    : _password(std::move(password)), _clients(trustedProxies),
      _clock([] { return GuessLimiter::Clock::now(); })
{
}

bool Factory::authorized(const Poco::Net::HTTPServerRequest& request, bool readOnly) const
{
    return passwordHeaderMatches(request, _password) || (readOnly && basicMatches(request, _password));
}

Poco::Net::HTTPRequestHandler* Factory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    using Route = Counters::Route;
    const std::string& uri = request.getURI();
    // A held-back client learns nothing, not even that a password was right.
    if (_guesses.anyHeld() && _guesses.heldBack(_clients.of(request), _clock()))
    {
        _counters.countPasswordRefusal();
        return new TooManyGuessesHandler;
    }
    const Route readOnly = readOnlyRoute(uri);
    if (!authorized(request, readOnly != Route::Other))
    {
        _counters.countPasswordRefusal();
        // A request that brings no password at all, like a browser's first, guesses nothing.
        const bool guessed = request.has("Password") || request.has("Authorization");
        if (guessed && _guesses.tooMany(_clients.of(request), _clock()))
            return new TooManyGuessesHandler;
        // Only the read-only routes ask a browser for the password; the rest stay as they were.
        return readOnly == Route::Other ? nullptr : new UnauthorizedHandler;
    }

    if (uri.find(positionWord) != std::string::npos)
        return new PositionHandler(&_world, &_counters);
    if (uri.find(messageWord) != std::string::npos)
    {
        _counters.countRequest(Route::SendMessage);
        return new SendMessageHandler;
    }
    _counters.countRequest(readOnly);
    switch (readOnly)
    {
    case Route::Map:
        return new MapPageHandler;
    case Route::MapData:
        return new MapDataHandler(&_world);
    case Route::Players:
        return new PlayersHandler(&_world);
    case Route::Metrics:
        return new MetricsHandler(&_world, &_counters, &_threadGauge);
    default:
        return new UnhandledRequestHandler;
    }
}
