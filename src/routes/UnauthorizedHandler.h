#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

// 401 with a Basic challenge, so that a browser asks for the shared password.
class UnauthorizedHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};
