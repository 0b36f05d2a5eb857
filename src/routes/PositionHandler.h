#pragma once

#include "routes/BotGuard.h"
#include "routes/Counters.h"
#include "world/World.h"

#include "common/MemoryExchange.h"

class PositionHandler : public MemoryHandler, public Guarded
{
public:
    // A name past maxNameBytes is a bad report. A near answer built off the serving
    // thread is waited for at most wideWait.
    PositionHandler(World* pWorld, Counters* pCounters, std::size_t maxNameBytes,
                    std::chrono::milliseconds wideWait);

    void handle(MemoryRequest& request, MemoryResponse& response) override;

private:
    World* _pWorld;
    Counters* _pCounters;
    std::size_t _maxNameBytes;
    std::chrono::milliseconds _wideWait;
};
