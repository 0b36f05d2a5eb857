#pragma once

#include "world/MessageBoard.h"

#include "common/MemoryExchange.h"

// Stores a bot's message: {"From", "To" (optional), "Text"}. An empty body stores nothing,
// as the route did before it kept messages; the answer is 204 either way.
class SendMessageHandler : public MemoryHandler
{
public:
    SendMessageHandler(MessageBoard* pBoard, std::size_t maxTextBytes, std::size_t maxNameBytes)
        : _pBoard(pBoard), _maxTextBytes(maxTextBytes), _maxNameBytes(maxNameBytes)
    {
    }

    void handle(MemoryRequest& request, MemoryResponse& response) override;

private:
    MessageBoard* _pBoard;
    std::size_t _maxTextBytes;
    std::size_t _maxNameBytes;
};
