#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <memory>

// The admission step beside a handler factory: it decides on the header alone, before any
// byte of the body is read into memory. A factory that is also a gate is asked first.
class RequestGate
{
public:
    virtual ~RequestGate() = default;

    // True admits the request: its body is read and the factory asked for its handler.
    // False refuses it: pRefusal is the handler that answers (null: 501), the body is
    // never stored, and the connection ends after the answer.
    virtual bool admit(const Poco::Net::HTTPServerRequest& request,
                       std::unique_ptr<Poco::Net::HTTPRequestHandler>& pRefusal) = 0;
};
