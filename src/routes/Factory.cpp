#include "Factory.h"

#include "Credentials.h"
#include "TooManyGuessesHandler.h"
#include "UnauthorizedHandler.h"

#include <Poco/Net/HTTPServerRequest.h>

Factory::Factory(std::string password, const Limits& limits, const std::vector<std::string>& trustedProxies)
    : _password(std::move(password)), _limits(limits), _world(limits.players), _clients(trustedProxies),
      _guesses(limits), _clock([] { return GuessLimiter::Clock::now(); })
{
}

void Factory::setBotRules(std::shared_ptr<BotKeys> pKeys, std::optional<double> reportsPerSecond)
{
    if (pKeys || reportsPerSecond)
        _pGuard = std::make_unique<BotGuard>(_counters, std::move(pKeys), reportsPerSecond, _limits,
                                             [this] { return _clock(); });
}

bool Factory::authorized(const Poco::Net::HTTPServerRequest& request, bool readOnly, Caller* pCaller) const
{
    // Keys per bot: the operator's password or a bot's own key.
    if (_pGuard && _pGuard->hasKeys())
    {
        std::optional<Caller> caller = _pGuard->identify(request, _password, readOnly, pCaller == nullptr);
        if (caller && pCaller)
            *pCaller = std::move(*caller);
        return caller.has_value();
    }
    return passwordHeaderMatches(request, _password) || (readOnly && basicMatches(request, _password));
}

bool Factory::admit(const Poco::Net::HTTPServerRequest& request,
                    std::unique_ptr<Poco::Net::HTTPRequestHandler>& pRefusal)
{
    return admitAs(request, pRefusal, nullptr);
}

bool Factory::admitAs(const Poco::Net::HTTPServerRequest& request,
                      std::unique_ptr<Poco::Net::HTTPRequestHandler>& pRefusal, Caller* pCaller)
{
    // A held-back client learns nothing, not even that a password was right.
    if (_guesses.anyHeld() && _guesses.heldBack(_clients.of(request), _clock()))
    {
        _counters.countPasswordRefusal();
        pRefusal.reset(new TooManyGuessesHandler(_guesses.holdTime()));
        return false;
    }
    const bool readOnly = ROUTES[routeOf(request.getURI())].readOnly;
    if (authorized(request, readOnly, pCaller))
        return true;
    _counters.countPasswordRefusal();
    // A request that brings no password at all, like a browser's first, guesses nothing.
    const bool guessed = request.has("Password") || request.has("Authorization");
    if (guessed && _guesses.tooMany(_clients.of(request), _clock()))
        pRefusal.reset(new TooManyGuessesHandler(_guesses.holdTime()));
    // Only the read-only routes ask a browser for the password; the rest stay as they were.
    else if (readOnly)
        pRefusal.reset(new UnauthorizedHandler);
    return false;
}

Poco::Net::HTTPRequestHandler* Factory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // Behind the front the gate has admitted the request already; the check costs a
    // comparison and keeps the factory sound on its own.
    std::unique_ptr<Poco::Net::HTTPRequestHandler> pRefusal;
    Caller caller;
    if (!admitAs(request, pRefusal, &caller))
        return pRefusal.release();
    const std::size_t route = routeOf(request.getURI());
    _counters.countRequest(route);
    // Keys per bot and the rate per bot: the handler learns whose request it is.
    if (_pGuard)
        return _pGuard->scope(caller, ROUTES[route].label, ROUTES[route].make(_services));
    return ROUTES[route].make(_services);
}
