#pragma once

#include "routes/Counters.h"
#include "world/World.h"

#include "common/MemoryExchange.h"

class PositionHandler : public MemoryHandler
{
public:
    // A name past maxNameBytes is a bad report.
    PositionHandler(World* pWorld, Counters* pCounters, std::size_t maxNameBytes);

    void handle(MemoryRequest& request, MemoryResponse& response) override;

private:
    World* _pWorld;
    Counters* _pCounters;
    std::size_t _maxNameBytes;
};
