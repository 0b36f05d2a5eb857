#pragma once

#include "BufferedRequest.h"
#include "BufferedResponse.h"
#include "FailureLog.h"
#include "common/RequestGate.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <memory>
#include <string>
#include <string_view>

class HeldAnswer;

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
    // Room for the answer's body, left by the connection's last answer.
    void giveRoom(std::string room) { _response.giveRoom(std::move(room)); }
    bool isHead() const;

    // The gate's decision on the header. Admitted: its handler is kept for the whole
    // request, and true returned. Refused: its handler answers the header alone at once.
    bool decide(RequestGate& gate, WireAnswer& refusal, FailureLog& failures);
    // Has the handler the gate chose (or, without a gate, the factory's) answer the whole
    // request. One that fails or answers nothing gets a 500, said on standard error; the
    // connection is kept only when keep is true.
    WireAnswer run(Poco::Net::HTTPRequestHandlerFactory& factory, bool keep, FailureLog& failures);

    // Set when the handler answers later or streams. A wait: run's answer is empty, and
    // complete() gives the real one once the body is there. A stream: run's answer is its
    // header, and its pieces follow, chunked when streamChunked().
    const std::shared_ptr<HeldAnswer>& held() const { return _response.held(); }
    bool streamChunked() const { return _streamChunked; }
    WireAnswer complete(std::shared_ptr<const std::string> pBody, bool keep);

    // The header is parsed: what its fields hold is measured once, for heldBytes().
    void headerParsed();
    // Memory held for this request and its answer while it waits: the parsed header, the
    // body once it is the handler's, what the handler has written, and the objects.
    std::size_t heldBytes() const;

private:
    // Has the handler answer (handle() runs it), or 501 when there is none.
    template <class Handle> WireAnswer answer(bool handled, Handle handle, bool keep, FailureLog& failures);
    WireAnswer failed(const std::string& problem, bool keep, FailureLog& failures);

    BufferedResponse _response;
    BufferedRequest _request;
    std::unique_ptr<MemoryHandler> _pHandler;
    bool _decided = false;
    bool _streamChunked = false;
    std::size_t _headerBytes = 0;
};

// The front's own answer: a status and a line of text saying why (no body to a HEAD).
WireAnswer plainAnswer(int status, const std::string& reason, bool keep = false, bool head = false);

// The interim answer that invites a body.
WireAnswer continueAnswer();
