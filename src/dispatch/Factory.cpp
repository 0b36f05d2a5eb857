/*
 * Gives each request a handler. A missing or wrong Password header gets no handler, or a 429
 * handler once _guesses.tooMany flags the client's host. A request that passes is routed by words
 * found in its URI.
 */
#include "Factory.h"

#include "../players/PositionHandler.h"
#include "PasswordCheck.h"
#include "SendMessageHandler.h"
#include "TooManyGuessesHandler.h"
#include "UnhandledRequestHandler.h"

#include <Poco/Net/HTTPServerRequest.h>

Factory::Factory(std::string password) : _password(std::move(password)) {}

Poco::Net::HTTPRequestHandler* Factory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    static const std::string passwordHeader = "Password";
    if (!request.has(passwordHeader) || !passwordMatches(request.get(passwordHeader), _password))
        return _guesses.tooMany(request.clientAddress().host()) ? new TooManyGuessesHandler : nullptr;

    const std::string& uri = request.getURI();
    // This is a substring test, so the word anywhere in the URI, its query included, selects this
    // handler.
    if (uri.find("updatePosition") != std::string::npos)
        return new PositionHandler(&_world);
    if (uri.find("sendMessage") != std::string::npos)
        return new SendMessageHandler;
    return new UnhandledRequestHandler;
}
