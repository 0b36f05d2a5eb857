#pragma once

#include <Poco/Net/SocketAddress.h>
#include <chrono>
#include <string>

// A connection the front is waiting on: for the rest of its request header, for the
// client to take the rest of its answer, or for the client to stop sending before the
// close. No thread is held while it waits.
struct Connection
{
    using Clock = std::chrono::steady_clock;

    enum class State
    {
        Header,
        Writing,
        Draining
    };

    int fd = -1;
    Poco::UInt32 id = 0; // tells a reused descriptor from the connection it once was
    State state = State::Header;
    Poco::Net::SocketAddress peer;
    std::string data;           // Header: what has arrived; Writing: what is left to send
    std::size_t sent = 0;       // Writing: bytes of data already sent
    bool drainAfter = false;    // Writing: drain before closing once the answer is out
    std::size_t drained = 0;    // Draining: bytes read and dropped
    Clock::time_point deadline; // the connection is closed when this passes
    Clock::time_point silence;  // Draining: closed early when nothing comes until this
};
