/*
 * Declares the metrics handler, which keeps raw pointers to its sources and reads them on each
 * request. It never deletes them, so each source must outlive the handler.
 */
#pragma once

#include "ReadOnlyHandler.h"
#include "routes/Counters.h"
#include "world/MessageBoard.h"
#include "world/World.h"

class MetricsHandler : public ReadOnlyHandler
{
public:
    MetricsHandler(World* pWorld, const Counters* pCounters, const FrontGauge* pFrontGauge,
                   MessageBoard* pMessages)
        : _pWorld(pWorld), _pCounters(pCounters), _pFrontGauge(pFrontGauge), _pMessages(pMessages)
    {
    }

protected:
    void answer(const Poco::Net::HTTPServerRequest& request, MemoryResponse& response,
                std::string& body) override;

private:
    World* _pWorld;
    const Counters* _pCounters;
    /* May hold an empty gauge; answer checks it before calling it. */
    const FrontGauge* _pFrontGauge;
    MessageBoard* _pMessages;
};
