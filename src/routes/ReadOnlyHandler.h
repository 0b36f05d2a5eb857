#pragma once

#include "common/MemoryExchange.h"
#include "world/SharedAnswer.h"

#include <chrono>
#include <functional>
#include <string>

// A route that only shows something: GET and HEAD, without a body. Anything else is
// answered 405, so that nothing mistakes such a route for one that takes data.
class ReadOnlyHandler : public MemoryHandler
{
public:
    void handle(MemoryRequest& request, MemoryResponse& response) override;

    // Whether the request is other than a GET or HEAD without a body, seen on its header:
    // the factory then answers it with NotReadingHandler, before the body is read.
    static bool notReading(const Poco::Net::HTTPServerRequest& request);

    // What every answer of such a route carries: it is of the moment it was asked for.
    static void setReadingHeaders(Poco::Net::HTTPServerResponse& response);

protected:
    // Fills the body and sets the content type and any headers of its own. A query that
    // cannot be used throws BadQuery (NearQuery.h): the answer is then 400 with its reason.
    virtual void answer(const Poco::Net::HTTPServerRequest& request, MemoryResponse& response,
                        std::string& body) = 0;

    // An answer built for several readers (see SharedAnswer), sent instead of the body, with
    // its age. get asks the world with a wait: when the answer is built afresh for this
    // reader off the serving thread, the connection waits for it holding no thread, as long
    // as the wait given here, and is closed past it.
    using GetShared = std::function<SharedAnswer::Given(const SharedAnswer::Wait&)>;
    void share(MemoryResponse& response, const std::string& contentType, std::chrono::milliseconds wait,
               const GetShared& get);

private:
    SharedAnswer::Body _pShared;
    bool _later = false; // the answer goes through a wait
};

// The 405 of a read-only route, decided on the header: the body it would never read is not
// waited for (a POST without a length would otherwise run until the client ends it).
class NotReadingHandler : public MemoryHandler
{
public:
    void handle(MemoryRequest& request, MemoryResponse& response) override;
};
