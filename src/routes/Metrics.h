/*
 * Declares the snapshot that renderMetrics formats, one field per source, each filled by the
 * caller before rendering. startTime is in seconds since the Unix epoch.
 */
#pragma once

#include "routes/Counters.h"
#include "world/MessageBoard.h"
#include "world/World.h"

#include <string>

struct MetricsSources
{
    World::Counts world;
    LockHolds::Snapshot readLockHolds;
    World::Shared shared;
    Counters::Snapshot counters;
    FrontCounts front;
    MessageBoard::Counts messages;
    World::Watching watching;
    double startTime = 0;
};

// The Prometheus text exposition format (version 0.0.4).
std::string renderMetrics(const MetricsSources& sources);
