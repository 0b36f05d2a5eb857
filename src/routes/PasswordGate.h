#pragma once

#include "ClientAddress.h"
#include "GuessLimiter.h"

#include "common/MemoryExchange.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The password's say on a request, from its header alone: the Password header admits any
// route, HTTP Basic only the read-only ones (a browser can send nothing else). A client
// that keeps guessing wrong is held back, and every request of it answered 429, until its
// hold ends.
class PasswordGate
{
public:
    using Clock = GuessLimiter::Clock;

    // Trusted proxies are address literals; throws Poco::InvalidArgumentException for one
    // that is not.
    PasswordGate(std::string password, const RouteLimits& limits,
                 const std::vector<std::string>& trustedProxies);

    // True admits. False refuses: pRefusal is the handler that answers (null: 501).
    bool admits(const Poco::Net::HTTPServerRequest& request, bool readOnly,
                std::unique_ptr<MemoryHandler>& pRefusal);

    // The wrong-password limit's clock, for tests; set before the server starts.
    void setClock(std::function<Clock::time_point()> clock) { _clock = std::move(clock); }

private:
    bool authorized(const Poco::Net::HTTPServerRequest& request, bool readOnly) const;

    const std::string _password;
    ClientAddress _clients;
    GuessLimiter _guesses;
    std::function<Clock::time_point()> _clock;
};
