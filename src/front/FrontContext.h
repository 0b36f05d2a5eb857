#pragma once

#include "FailureLog.h"
#include "FrontCounters.h"
#include "FrontLimits.h"
#include "WaitingRoom.h"
#include "common/RequestGate.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>
#include <atomic>

// What every connection of the front reads: the handlers' factory and its gate, the
// limits, the waiting room, the counts, and the failures said on standard error.
struct FrontContext
{
    FrontContext(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory, const FrontLimits& limits,
                 std::size_t places, bool keepAlive)
        : pFactory(std::move(pFactory)), pGate(dynamic_cast<RequestGate*>(this->pFactory.get())),
          limits(limits),
          room(places, limits.memoryBytes, limits.addressSharePercent, limits.failureLogEvery),
          keepAlive(keepAlive), pParams(new Poco::Net::HTTPServerParams)
    {
    }

    Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory;
    RequestGate* pGate; // null: every request is admitted
    const FrontLimits& limits;
    WaitingRoom room;
    FrontCounters counters;
    const bool keepAlive;
    Poco::Net::HTTPServerParams::Ptr pParams;
    Poco::Net::SocketAddress local;
    std::atomic<bool> stopping{false};

    FailureLog handlerFailures{"A request failed in its handler and was answered 500",
                               limits.failureLogEvery};
    FailureLog acceptFailures{"Cannot accept a connection", limits.failureLogEvery};
    FailureLog socketFailures{"A connection failed", limits.failureLogEvery};
};
