#pragma once

#include "routes/BotGuard.h"
#include "routes/RouteLimits.h"
#include "world/MessageBoard.h"
#include "world/World.h"

#include "common/MemoryExchange.h"

// GET /events?for=NAME&after=ID&near=R: a stream of Server-Sent Events that holds no thread.
// The messages for NAME (or every message without it) as they are posted, first those kept
// after ID (or after the Last-Event-ID header, which wins); with near, who comes within R
// of NAME and who leaves. Credentials as /messages.
class EventsHandler : public MemoryHandler, public Guarded
{
public:
    EventsHandler(MessageBoard* pBoard, World* pWorld, const RouteLimits& limits)
        : _pBoard(pBoard), _pWorld(pWorld), _limits(limits)
    {
    }

    void handle(MemoryRequest& request, MemoryResponse& response) override;

private:
    MessageBoard* _pBoard;
    World* _pWorld;
    const RouteLimits& _limits;
};
