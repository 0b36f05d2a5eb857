#pragma once

#include "Complaint.h"
#include "FrontBooks.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>
#include <atomic>

// What every connection of the front reads: the handlers' factory, the limits, the
// shared books, and the complaints said on standard error.
struct FrontContext
{
    FrontContext(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory, const Limits& limits,
                 std::size_t waitingLimit, bool keepAlive)
        : pFactory(std::move(pFactory)), limits(limits), books(limits, waitingLimit), keepAlive(keepAlive),
          pParams(new Poco::Net::HTTPServerParams)
    {
    }

    Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory;
    const Limits& limits;
    FrontBooks books;
    const bool keepAlive;
    Poco::Net::HTTPServerParams::Ptr pParams;
    Poco::Net::SocketAddress local;
    std::atomic<bool> stopping{false};

    Complaint handlerFailures{"A request failed in its handler and was answered 500"};
    Complaint acceptFailures{"Cannot accept a connection"};
    Complaint socketFailures{"A connection failed"};
    Complaint waitingFull{"Connections waiting for their clients are at the limit; closing the oldest"};
};
