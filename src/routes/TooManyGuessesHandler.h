#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <chrono>

// For an address that keeps sending wrong passwords.
class TooManyGuessesHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit TooManyGuessesHandler(std::chrono::seconds hold) : _hold(hold) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    std::chrono::seconds _hold;
};
