/*
 * Tells who a request comes from and what a bot may do with its key. identify tries the Password
 * header, then a Bearer token, then, on read-only routes, the Basic password; each is checked
 * against the configured password first and the bot keys second. scope replaces a bot's handler on
 * the operator's routes with one that answers 403, and gives Guarded handlers the caller; those
 * handlers then call mayReport, mayPostAs and mayReadFor, which send their own refusals.
 * holdStream and holdWait register what a bot keeps open so that a reload removing its key ends
 * it.
 */
#include "BotGuard.h"

#include "BasicCredentials.h"
#include "EmptyAnswer.h"
#include "PasswordCheck.h"

#include <Poco/String.h>
#include <cstring>

namespace
{

// The token of an "Authorization: Bearer TOKEN" value, or nothing.
std::optional<std::string> bearerToken(const std::string& authorization)
{
    static const std::string scheme = "bearer";
    if (authorization.size() <= scheme.size() ||
        Poco::icompare(authorization, 0, scheme.size(), scheme) != 0 || authorization[scheme.size()] != ' ')
        return std::nullopt;
    // The scheme word is already known to be followed by a space, so npos here means nothing but
    // spaces follow it.
    const std::size_t from = authorization.find_first_not_of(' ', scheme.size());
    if (from == std::string::npos)
        return std::nullopt;
    return authorization.substr(from);
}

// The routes whose handlers keep to the caller's own name, or show what every report's answer
// shows; the rest (the map, its data, the metrics) are the operator's.
bool botMayUse(const char* label)
{
    // Labels are compared by content, so any label not listed here, however spelled, is closed to
    // bots.
    static const char* const OPEN[] = {"updatePosition", "sendMessage", "players",
                                       "messages",       "events",      "other"};
    for (const char* open : OPEN)
    {
        if (std::strcmp(open, label) == 0)
            return true;
    }
    return false;
}

class ForbiddenHandler : public MemoryHandler
{
public:
    void handle(MemoryRequest&, MemoryResponse& response) override
    {
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                    "A bot's key does not open this route: it is the operator's");
    }
};

} // namespace

BotGuard::BotGuard(Counters& counters, std::shared_ptr<BotKeys> pKeys, std::optional<double> reportsPerSecond,
                   const RouteLimits& limits)
    : _counters(counters), _pKeys(std::move(pKeys)), _clock([] { return RateLimiter::Clock::now(); })
{
    // The limiter tracks rateNames names, or twice the player limit when that is zero (100 players
    // give 200 names). Its clock reads _clock at each call through this, so a clock given later to
    // setClock is used.
    if (reportsPerSecond)
        _pRate = std::make_unique<RateLimiter>(*reportsPerSecond, limits.rateBurst,
                                               limits.rateNames ? limits.rateNames : 2 * limits.maxPlayers,
                                               [this] { return _clock(); });
}

std::optional<Caller> BotGuard::identify(const Poco::Net::HTTPServerRequest& request,
                                         const std::string& password, bool readOnly) const
{
    static const std::string header = "Password";
    static const std::string none;
    const auto callerOf = [&](const std::optional<std::string>& given) -> std::optional<Caller>
    {
        if (!given)
            return std::nullopt;
        // The password is checked before the keys, so a credential equal to it admits the operator
        // with no bot.
        if (passwordMatches(*given, password))
            return Caller{};
        // The digest is kept in the Caller so that stillKeyed can later ask whether the key still
        // belongs to this bot.
        const BotKeys::Digest key = BotKeys::digestOf(*given);
        std::optional<std::string> bot = _pKeys->nameFor(key);
        if (!bot)
            return std::nullopt;
        return Caller{std::move(bot), key};
    };
    // As with the password alone: any one of the credentials that is right admits.
    if (request.has(header))
    {
        // A Password header that matches nothing does not refuse the request: the Authorization
        // header still gets its chance.
        if (std::optional<Caller> caller = callerOf(request.get(header)))
            return caller;
    }
    const std::string& authorization = request.get(Poco::Net::HTTPRequest::AUTHORIZATION, none);
    if (authorization.empty())
        return std::nullopt;
    if (std::optional<Caller> caller = callerOf(bearerToken(authorization)))
        return caller;
    // Basic credentials admit only on read-only routes; elsewhere a request with neither a right
    // header nor a right Bearer token has no caller.
    return readOnly ? callerOf(basicPassword(authorization)) : std::nullopt;
}

MemoryHandler* BotGuard::scope(const Caller& caller, const char* routeLabel, MemoryHandler* pHandler)
{
    if (caller.bot && !botMayUse(routeLabel))
    {
        // scope owns the handler it is given: the caller must use the returned pointer, never the
        // one it passed in.
        delete pHandler;
        return new ForbiddenHandler;
    }
    // Handlers that are not Guarded get nothing; the operator's requests are guarded too, with no
    // bot set.
    if (auto* pGuarded = dynamic_cast<Guarded*>(pHandler))
        pGuarded->guard(this, caller);
    return pHandler;
}

bool BotGuard::ownName(const std::optional<std::string>& bot, const std::string& name,
                       MemoryResponse& response, const char* what)
{
    // Without a bot (the operator) any name passes.
    if (!bot || *bot == name)
        return true;
    _counters.countBotRefusal(Counters::BotRefusal::NotYourName);
    // The name given is the client's own text: only the key's name, which the operator wrote, is said.
    sendRefusal(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                std::string("This key is the key of \"") + *bot + "\": it " + what + " only as \"" + *bot +
                    "\"");
    return false;
}

bool BotGuard::mayReport(const std::optional<std::string>& bot, const std::string& name,
                         MemoryResponse& response)
{
    if (!ownName(bot, name, response, "reports"))
        return false;
    if (!_pRate)
        return true;
    // Nothing from take means the report may go now; otherwise it is the time until one would be
    // allowed.
    const std::optional<std::chrono::seconds> wait = _pRate->take(name);
    if (!wait)
        return true;
    _counters.countBotRefusal(Counters::BotRefusal::Rate);
    const std::string seconds = std::to_string(wait->count());
    response.set("Retry-After", seconds);
    sendRefusal(response, Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                "Reports faster than the world allows for one player; wait " + seconds +
                    (wait->count() == 1 ? " second" : " seconds"));
    return false;
}

void BotGuard::reportNotStored(const std::string& name)
{
    // Returns to the limiter what take counted for this name, so a report the world did not store
    // does not slow the next one.
    if (_pRate)
        _pRate->giveBack(name);
}

bool BotGuard::mayPostAs(const std::optional<std::string>& bot, const std::string& from,
                         MemoryResponse& response)
{
    return ownName(bot, from, response, "sends messages");
}

bool BotGuard::mayReadFor(const std::optional<std::string>& bot, const std::optional<std::string>& forName,
                          MemoryResponse& response)
{
    // Without for the read would cover everyone's messages, which a bot may not do.
    if (bot && !forName)
    {
        _counters.countBotRefusal(Counters::BotRefusal::NotYourName);
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                    "A bot reads only its own messages: ask with for=" + *bot);
        return false;
    }
    // The operator passes with or without for, since ownName lets an empty bot through.
    return !forName || ownName(bot, *forName, response, "reads messages");
}

std::function<bool()> BotGuard::stillKeyed(const Caller& caller) const
{
    // Holds its own copy of the keys pointer and of the caller, so the check works after the
    // guard's call returns. It turns false once the key is gone or names another bot.
    return [pKeys = _pKeys, caller] { return pKeys->nameFor(caller.key) == caller.bot; };
}

void BotGuard::holdStream(const Caller& caller, const std::shared_ptr<AnswerStream>& pStream)
{
    if (!caller.bot || !_pKeys)
        return;
    // A weak pointer, so the hold does not keep the stream alive: a stream already gone reads as
    // not open and has nothing to cut.
    const std::weak_ptr<AnswerStream> pHeld = pStream;
    // The first callback tells whether the stream is still open, the second cuts it.
    _pKeys->holds().add(*caller.bot,
                        {[pHeld]
                         {
                             const auto pStream = pHeld.lock();
                             return pStream && pStream->open();
                         },
                         [pHeld]
                         {
                             if (const auto pStream = pHeld.lock())
                                 pStream->cut();
                         }},
                        stillKeyed(caller));
}

void BotGuard::holdWait(const Caller& caller, const std::shared_ptr<LaterAnswer>& pLater,
                        std::string fallback)
{
    // Nothing is held for the operator or when there are no keys, as in holdStream.
    if (!caller.bot || !_pKeys)
        return;
    const std::weak_ptr<LaterAnswer> pHeld = pLater;
    _pKeys->holds().add(*caller.bot,
                        {[pHeld]
                         {
                             const auto pLater = pHeld.lock();
                             return pLater && pLater->waiting();
                         },
                         [pHeld, fallback = std::move(fallback)]
                         {
                             // Answered as a wait that ran out: the bot's next ask is refused.
                             if (const auto pLater = pHeld.lock())
                                 pLater->give(fallback);
                         }},
                        stillKeyed(caller));
}
