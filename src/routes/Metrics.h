#pragma once

#include "routes/Counters.h"
#include "world/MessageBoard.h"
#include "world/World.h"

#include <string>

struct MetricsSources
{
    World::Counts world;
    Counters::Snapshot counters;
    FrontCounts front;
    MessageBoard::Counts messages;
    double startTime = 0;
};

// The Prometheus text exposition format (version 0.0.4).
std::string renderMetrics(const MetricsSources& sources);
