#pragma once

#include "../players/World.h"
#include "GuessLimiter.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <string>

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(std::string password);

    // Null refuses the request; the server then answers 501 on its own. An address that
    // keeps guessing is answered 429 instead.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    std::string _password;
    World _world;
    GuessLimiter _guesses;
};
