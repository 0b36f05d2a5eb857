#pragma once

#include "ClientAddress.h"
#include "Counters.h"
#include "GuessLimiter.h"
#include "app/Limits.h"
#include "front/RequestGate.h"
#include "world/MessageBoard.h"
#include "world/World.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <functional>
#include <string>
#include <vector>

// Admits each request by its password on the header alone, then makes its route's handler.
class Factory : public Poco::Net::HTTPRequestHandlerFactory, public RequestGate
{
public:
    // Trusted proxies are address literals (Settings::trustedProxies); throws
    // Poco::InvalidArgumentException for one that is not.
    Factory(std::string password, const Limits& limits = Limits(),
            const std::vector<std::string>& trustedProxies = {});

    // The password decides before any handler touches the request. A refusal's handler is
    // null for a missing or wrong password (the server answers 501), or 401 on the read-only
    // routes; a client that keeps guessing is answered 429 for every request until its hold
    // ends.
    bool admit(const Poco::Net::HTTPServerRequest& request,
               std::unique_ptr<Poco::Net::HTTPRequestHandler>& pRefusal) override;

    // Admits, then makes the route's handler; null refuses as admit() does.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    // The world this factory's routes serve, for the process to share with other nodes.
    World& world() { return _world; }

    // Where /metrics reads the server front; set before the server starts.
    void setFrontGauge(FrontGauge gauge) { _frontGauge = std::move(gauge); }

    // The wrong-password limit's clock, for tests; set before the server starts.
    void setClock(std::function<GuessLimiter::Clock::time_point()> clock) { _clock = std::move(clock); }

private:
    // The Password header admits any request; HTTP Basic only the read-only routes,
    // since a browser can send nothing else.
    bool authorized(const Poco::Net::HTTPServerRequest& request, bool readOnly) const;

    std::string _password;
    const Limits _limits;
    World _world;
    ClientAddress _clients;
    GuessLimiter _guesses;
    std::function<GuessLimiter::Clock::time_point()> _clock;
    Counters _counters;
    FrontGauge _frontGauge;
    MessageBoard _messages{MessageBoard::Bounds{_limits.messageKeep, _limits.messages, _limits.messageBytes},
                           &MessageBoard::Clock::now};
    RouteServices _services{_world, _counters, _messages, _frontGauge, _limits};
};
