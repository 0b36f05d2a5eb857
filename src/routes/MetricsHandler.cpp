/*
 * Answers the metrics route by gathering one snapshot from every source, rendering it with
 * renderMetrics and marking the body as Prometheus text.
 */
#include "MetricsHandler.h"

#include "Metrics.h"

void MetricsHandler::answer(const Poco::Net::HTTPServerRequest&, MemoryResponse& response, std::string& body)
{
    MetricsSources sources;
    sources.world = _pWorld->counts();
    sources.readLockHolds = _pWorld->readLockHolds();
    sources.shared = _pWorld->sharedServed();
    sources.counters = _pCounters->snapshot();
    // An empty front gauge leaves the front counts at their defaults.
    if (*_pFrontGauge)
        sources.front = (*_pFrontGauge)();
    sources.messages = _pMessages->counts();
    sources.watching = _pWorld->watching();
    sources.startTime = _pCounters->startTime();
    body = renderMetrics(sources);
    response.setContentType("text/plain; version=0.0.4; charset=utf-8");
}
