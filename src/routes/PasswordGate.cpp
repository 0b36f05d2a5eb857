#include "PasswordGate.h"

#include "Credentials.h"
#include "TooManyGuessesHandler.h"
#include "UnauthorizedHandler.h"

PasswordGate::PasswordGate(std::string password, const RouteLimits& limits,
                           const std::vector<std::string>& trustedProxies)
    : _password(std::move(password)), _clients(trustedProxies), _guesses(limits),
      _clock([] { return Clock::now(); })
{
}

bool PasswordGate::authorized(const Poco::Net::HTTPServerRequest& request, bool readOnly) const
{
    return passwordHeaderMatches(request, _password) || (readOnly && basicMatches(request, _password));
}

bool PasswordGate::admits(const Poco::Net::HTTPServerRequest& request, bool readOnly,
                          std::unique_ptr<MemoryHandler>& pRefusal)
{
    // A held-back client learns nothing, not even that a password was right.
    if (_guesses.anyHeld() && _guesses.heldBack(_clients.of(request), _clock()))
    {
        pRefusal.reset(new TooManyGuessesHandler(_guesses.holdTime()));
        return false;
    }
    if (authorized(request, readOnly))
        return true;
    // A request that brings no password at all, like a browser's first, guesses nothing.
    const bool guessed = request.has("Password") || request.has("Authorization");
    if (guessed && _guesses.tooMany(_clients.of(request), _clock()))
        pRefusal.reset(new TooManyGuessesHandler(_guesses.holdTime()));
    // Only the read-only routes ask a browser for the password; the rest stay as they were.
    else if (readOnly)
        pRefusal.reset(new UnauthorizedHandler);
    return false;
}
