#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

class UnhandledRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};
