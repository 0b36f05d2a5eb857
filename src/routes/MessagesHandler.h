#pragma once

#include "world/MessageBoard.h"

#include "common/MemoryExchange.h"
#include <chrono>

// GET /messages?for=NAME&after=ID&wait=S&last=N: the messages after ID for NAME (or for
// anyone without it), oldest first. With nothing to give and a wait, the request waits on
// its socket, holding no thread, for the first message for it or the wait's end.
class MessagesHandler : public MemoryHandler
{
public:
    MessagesHandler(MessageBoard* pBoard, std::chrono::milliseconds maxWait, std::size_t maxNameBytes)
        : _pBoard(pBoard), _maxWait(maxWait), _maxNameBytes(maxNameBytes)
    {
    }

    void handle(MemoryRequest& request, MemoryResponse& response) override;

private:
    MessageBoard* _pBoard;
    std::chrono::milliseconds _maxWait;
    std::size_t _maxNameBytes;
};
