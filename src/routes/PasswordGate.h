#pragma once

#include "BotGuard.h"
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

    // True admits, and says who the caller is (a bot only with keys per bot). False refuses:
    // pRefusal is the handler that answers (null: 501).
    bool admits(const Poco::Net::HTTPServerRequest& request, bool readOnly,
                std::unique_ptr<MemoryHandler>& pRefusal, Caller* pCaller = nullptr);

    // Keys per bot: a bot's own key admits as well as the password; set before the server starts.
    void setBotGuard(const BotGuard* pGuard) { _pBotGuard = pGuard; }

    // The wrong-password limit's clock, for tests; set before the server starts.
    void setClock(std::function<Clock::time_point()> clock) { _clock = std::move(clock); }

private:
    bool authorized(const Poco::Net::HTTPServerRequest& request, bool readOnly, Caller* pCaller) const;

    const std::string _password;
    ClientAddress _clients;
    GuessLimiter _guesses;
    std::function<Clock::time_point()> _clock;
    const BotGuard* _pBotGuard = nullptr; // null, or without keys: the password alone
};
