#pragma once

#include "PlayerRecord.h"
#include "Report.h"

#include <Poco/Types.h>
#include <string>

// A report as the nodes of one world pass it on: what the accepting node stored, with
// the stamp that orders it among the player's reports on every node.
struct SharedReport
{
    std::string name;
    Poco::UInt32 x = 0;
    Poco::UInt32 y = 0;
    Poco::UInt32 z = 0;
    Stamp stamp;
    // On the accepting node: when it was accepted. On the others: that long ago.
    PlayerClock::time_point accepted;
};

// Another node's report, decoded and rendered before the world's lock is taken.
struct RemoteReport
{
    Report report;
    Stamp stamp;
    PlayerClock::duration age{0}; // since the accepting node took it
};

// Told of every report this node accepts, under the world's lock: it must only queue.
class ReportSink
{
public:
    virtual ~ReportSink() = default;
    virtual void accepted(SharedReport&& report) = 0;
};
