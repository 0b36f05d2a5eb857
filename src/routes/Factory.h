#pragma once

#include "BotGuard.h"
#include "Counters.h"
#include "PasswordGate.h"
#include "RouteTable.h"
#include "common/RequestGate.h"
#include "world/MessageBoard.h"
#include "world/MessageIntake.h"
#include "world/World.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <functional>
#include <string>
#include <vector>

// Decides each request once, on its header: its route, then the password's say on it. An
// admitted request gets its route's handler, made before the body is read; a refused one
// the handler of its refusal. Owns what the handlers share: the world and the messages.
class Factory : public Poco::Net::HTTPRequestHandlerFactory, public RequestGate
{
public:
    // Trusted proxies are address literals (Settings::trustedProxies); throws
    // Poco::InvalidArgumentException for one that is not.
    Factory(std::string password, const RouteLimits& limits = RouteLimits(),
            const std::vector<std::string>& trustedProxies = {});

    Decision decide(const Poco::Net::HTTPServerRequest& request) override;

    // The decision's handler, admitted or refused; null refuses with 501.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    // The world this factory's routes serve, for the process to share with other nodes.
    World& world() { return _world; }
    // The world's messages and where the message route hands a bot's message, for the
    // process to share with other nodes.
    MessageBoard& messages() { return _messages; }
    MessageIntake& messageIntake() { return _messageIntake; }

    // Where /metrics reads the server front; set before the server starts.
    void setFrontGauge(FrontGauge gauge) { _frontGauge = std::move(gauge); }

    // Keys per bot and the rate per bot (BotGuard); set before the server starts. Without
    // either the factory decides and answers as it always has.
    void setBotRules(std::shared_ptr<BotKeys> pKeys, std::optional<double> reportsPerSecond);

    // The clock of the wrong-password limit, the rate and the shared answers' age, for
    // tests; set after setBotRules, before the server starts.
    void setClock(std::function<PasswordGate::Clock::time_point()> clock);

private:
    const RouteLimits _limits;
    World _world;
    PasswordGate _gate;
    Counters _counters;
    FrontGauge _frontGauge;
    MessageBoard _messages{_limits};
    MessageIntake _messageIntake{_messages};
    RouteServices _services{_world, _counters, _messages, _messageIntake, _frontGauge, _limits};
    std::unique_ptr<BotGuard> _pGuard; // null: no keys per bot and no rate
};
