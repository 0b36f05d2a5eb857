#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

// For an address that keeps sending wrong passwords.
class TooManyGuessesHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};
