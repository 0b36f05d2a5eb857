#pragma once

#include "BufferedRequest.h"
#include "BufferedResponse.h"
#include "FailureLog.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <memory>
#include <string>
#include <string_view>

class ParkedAnswer;

// An answer as it goes out: its header and its body, always with its length. The body is
// its own, or immutable bytes shared with other answers (pShared), held by reference.
struct WireAnswer
{
    int status = 0;
    std::string head;
    std::string body;
    std::shared_ptr<const std::string> pShared;

    std::string_view bodyView() const
    {
        return pShared ? std::string_view(*pShared) : std::string_view(body);
    }
    // A shared body counts whole, as an own copy would: the budget stays as it was.
    std::size_t heldBytes() const { return head.capacity() + (pShared ? pShared->size() : body.capacity()); }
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
    bool isHead() const;

    // Has the handler answer the whole request. One that fails or answers nothing gets a
    // 500, said on standard error; the connection is kept only when keep is true.
    WireAnswer run(Poco::Net::HTTPRequestHandlerFactory& factory, bool keep, FailureLog& failures);
    // Has the gate's refusal answer the header alone; the connection is not kept.
    WireAnswer refuse(std::unique_ptr<Poco::Net::HTTPRequestHandler> pRefusal, FailureLog& failures);

    // Set when the handler answers later: run's answer is then empty, and complete()
    // gives the real one once the body is there.
    const std::shared_ptr<ParkedAnswer>& parked() const { return _response.parked(); }
    WireAnswer complete(std::string&& body, bool keep);

private:
    WireAnswer answerWith(Poco::Net::HTTPRequestHandler* pHandler, bool keep, FailureLog& failures);
    WireAnswer failed(const std::string& problem, bool keep, FailureLog& failures);

    BufferedResponse _response;
    BufferedRequest _request;
};

// The front's own answer: a status and a line of text saying why (no body to a HEAD).
WireAnswer plainAnswer(int status, const std::string& reason, bool keep = false, bool head = false);

// The interim answer that invites a body.
WireAnswer continueAnswer();
