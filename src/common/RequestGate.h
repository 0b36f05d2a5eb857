#pragma once

#include "MemoryExchange.h"

#include <memory>

// The admission step beside a handler factory: it decides once, on the header alone,
// before any byte of the body is read into memory. A factory that is also a gate is asked
// this instead of createRequestHandler.
class RequestGate
{
public:
    struct Decision
    {
        // Admitted: the body is read and pHandler answers the whole request. Refused:
        // pHandler answers the header alone (null: 501), the body is never stored, and
        // the connection ends after the answer.
        bool admitted = false;
        std::unique_ptr<MemoryHandler> pHandler;
    };

    virtual ~RequestGate() = default;

    virtual Decision decide(const Poco::Net::HTTPServerRequest& request) = 0;
};
