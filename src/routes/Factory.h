#pragma once

#include "world/World.h"
#include "Counters.h"
#include "GuessLimiter.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <string>

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Factory(std::string password, std::size_t maxPlayers = World::MAX_PLAYERS);

    // Null refuses the request; the server then answers 501 on its own. An address that
    // keeps guessing is answered 429 instead.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    // Where /metrics reads the server front; set before the server starts.
    void setFrontGauge(FrontGauge gauge) { _frontGauge = std::move(gauge); }

private:
    // The Password header admits any request; HTTP Basic only the read-only routes,
    // since a browser can send nothing else.
    bool authorized(const Poco::Net::HTTPServerRequest& request, bool readOnly) const;

    std::string _password;
    World _world;
    GuessLimiter _guesses;
    Counters _counters;
    FrontGauge _frontGauge;
};
