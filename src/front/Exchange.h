#pragma once

#include "BufferedRequest.h"
#include "BufferedResponse.h"
#include "Complaint.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <string>

// An answer as it goes out: its header and its body, always with its length.
struct WireAnswer
{
    int status = 0;
    std::string head;
    std::string body;
};

// One whole request and its answer, both in memory.
class Exchange
{
public:
    Exchange(const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server,
             const Poco::Net::HTTPServerParams& params)
        : _request(_response, client, server, params)
    {
    }

    BufferedRequest& request() { return _request; }

    // Has the factory's handler answer. A handler that fails or answers nothing gets a
    // 500, said on standard error; the connection is kept only when keep is true.
    WireAnswer run(Poco::Net::HTTPRequestHandlerFactory& factory, bool keep, Complaint& failures);

private:
    BufferedResponse _response;
    BufferedRequest _request;
};

// The front's own answer: a status and a line of text saying why.
WireAnswer brief(int status, const std::string& reason, bool keep = false);

// The interim answer that invites a body.
extern const std::string CONTINUE_LINE;
