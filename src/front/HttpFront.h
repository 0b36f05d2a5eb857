#pragma once

#include "FrontContext.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <memory>
#include <string>
#include <vector>

class Worker;

// The HTTP server: serving threads that each accept and serve connections to their end
// (no hand-over on Linux, where each has its own acceptor on the one listening socket).
// Handlers get whole requests from memory and write whole answers into memory; only
// the front reads and writes sockets, and never waits on a client with a thread.
class HttpFront
{
public:
    // Listens at once; throws std::system_error when the address cannot be listened on.
    HttpFront(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory, const FrontLimits& limits,
              const std::string& address, Poco::UInt16 port, bool keepAlive);
    ~HttpFront();

    void start();
    // Stops accepting, lets requests already sent or in progress finish within the
    // limits' grace, then ends the rest.
    void stop();

    Poco::UInt16 port() const { return _context.local.port(); }
    std::size_t threads() const { return _workers.size(); }
    std::size_t budget() const { return _context.room.budget(); }
    std::size_t openConnections() const { return _context.counters.open(); }
    std::array<Poco::UInt64, 600> answers() const { return _context.counters.answers(); }
    Poco::UInt64 streamsOverflowed() const { return _context.counters.streamsOverflowed(); }
    // With resetPeak, the peak of held bytes starts again from now.
    WaitingRoom::Snapshot waiting(bool resetPeak = false) { return _context.room.snapshot(resetPeak); }

private:
    const FrontLimits& _limits;
    FrontContext _context;
    std::vector<std::unique_ptr<Worker>> _workers;
    bool _started = false;
    bool _stopped = false;
};
