#pragma once

#include "world/SharedReport.h"

#include <Poco/Types.h>
#include <string>
#include <vector>

// Batches of reports as the nodes of a world send them to one another, little-endian:
//   u8 version, u64 node, i64 sent (the sender's wall clock, ns since the Unix epoch), then
//   per report: u32 age (microseconds since it was accepted, at the send), i64 stamp time,
//   u32 x, y, z, u16 name length, the name's bytes.
// Every report of a batch was accepted by the batch's node.
class BatchWriter
{
public:
    void begin(Poco::UInt64 node);
    void add(const SharedReport& report, PlayerClock::time_point now);
    std::size_t size() const { return _bytes.size(); }
    std::size_t reports() const { return _reports; }
    // Sets the send time and gives the bytes to publish.
    const std::string& finish(Poco::Int64 sentAt);

private:
    std::string _bytes;
    std::size_t _reports = 0;
};

struct ReceivedBatch
{
    Poco::UInt64 node = 0;
    Poco::Int64 sentAt = 0;
    std::vector<RemoteReport> reports;
    PlayerClock::duration oldest{0}; // the largest age in the batch when it was sent
    std::size_t refused = 0;         // reports left out: a name longer than the limit
};

// False for bytes that are no batch of this version (the batch is then left out whole).
// The reports come rendered, ready for World::applyRemote.
bool readBatch(const char* data, std::size_t size, std::size_t maxNameBytes, ReceivedBatch& batch);

// The wall clock the stamps and send times are read from.
Poco::Int64 wallNanoseconds();

// Whether a URL asks for TLS (tls://): then every connection to NATS is TLS or none is made,
// so that no credential in a URL goes out in the clear.
bool asksForTls(const std::vector<std::string>& urls);
