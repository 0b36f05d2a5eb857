#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <string>

// A route that only shows something: GET and HEAD, without a body. Anything else is
// answered 405, so that nothing mistakes such a route for one that takes data.
class ReadOnlyHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

protected:
    // Fills the body and sets the content type and any headers of its own.
    virtual void answer(Poco::Net::HTTPServerResponse& response, std::string& body) = 0;
};
