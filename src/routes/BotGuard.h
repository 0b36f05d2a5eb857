#pragma once

#include "BotKeys.h"
#include "Counters.h"
#include "RateLimiter.h"
#include "RouteLimits.h"

#include "common/AnswerStream.h"
#include "common/LaterAnswer.h"
#include "common/MemoryExchange.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Who sent a request: a bot by its own key, or, without a bot, the holder of the configured
// password (the operator's key when bots have keys, the shared password otherwise).
struct Caller
{
    std::optional<std::string> bot;
    // The hash of the bot's key, for what it keeps open with it (KeyHolds).
    BotKeys::Digest key{};
};

// Keys per bot and the rate per bot, when the configuration asks for either: who a request
// comes from, what a bot may do in its own name, and how fast a player may report.
class BotGuard
{
public:
    // pKeys null: no keys, the shared password as before; no rate: reports as fast as they come.
    BotGuard(Counters& counters, std::shared_ptr<BotKeys> pKeys, std::optional<double> reportsPerSecond,
             const RouteLimits& limits);

    bool hasKeys() const { return _pKeys != nullptr; }

    // With keys: the caller by the Password header, else a Bearer token, else (on the read-only
    // routes) HTTP Basic; nothing for a request whose credential is neither the password nor a key.
    std::optional<Caller> identify(const Poco::Net::HTTPServerRequest& request, const std::string& password,
                                   bool readOnly) const;

    // The rate's clock, for tests; set before the server starts.
    void setClock(std::function<RateLimiter::Clock::time_point()> clock) { _clock = std::move(clock); }

    // The route's handler told whose request it is; a bot gets 403 on the routes that are the
    // operator's (the map, its data, the metrics).
    MemoryHandler* scope(const Caller& caller, const char* routeLabel, MemoryHandler* pHandler);

    // Each answers its own refusal and returns false: 403 for a name not the bot's own, 429
    // with Retry-After for a report too soon.
    bool mayReport(const std::optional<std::string>& bot, const std::string& name, MemoryResponse& response);
    // A report let through by mayReport that the world did not store is not counted in its rate.
    void reportNotStored(const std::string& name);
    bool limitsRate() const { return _pRate != nullptr; }
    bool mayPostAs(const std::optional<std::string>& bot, const std::string& from, MemoryResponse& response);
    bool mayReadFor(const std::optional<std::string>& bot, const std::optional<std::string>& forName,
                    MemoryResponse& response);

    // What a bot keeps open with its key ends when a reload takes the key away.
    void holdStream(const Caller& caller, const std::shared_ptr<AnswerStream>& pStream);
    void holdWait(const Caller& caller, const std::shared_ptr<LaterAnswer>& pLater, std::string fallback);

private:
    // Whether the key the caller came with is still its bot's.
    std::function<bool()> stillKeyed(const Caller& caller) const;
    bool ownName(const std::optional<std::string>& bot, const std::string& name, MemoryResponse& response,
                 const char* what);

    Counters& _counters;
    std::shared_ptr<BotKeys> _pKeys;
    std::function<RateLimiter::Clock::time_point()> _clock;
    std::unique_ptr<RateLimiter> _pRate;
};

// A handler that stores or reads in a player's name: the factory tells it who asks.
class Guarded
{
public:
    virtual ~Guarded() = default;
    void guard(BotGuard* pGuard, Caller caller)
    {
        _pGuard = pGuard;
        _bot = std::move(caller.bot);
        _key = caller.key;
    }

protected:
    Caller caller() const { return {_bot, _key}; }

    BotGuard* _pGuard = nullptr; // null: no keys and no rate, every check passes
    std::optional<std::string> _bot;
    BotKeys::Digest _key{};
};
