#pragma once

#include "routes/BotGuard.h"
#include "world/MessageIntake.h"

#include "common/MemoryExchange.h"

// Stores a bot's message: {"From", "To" (optional), "Text"}. An empty body stores nothing,
// as the route did before it kept messages; the answer is 204 either way. When the world's
// messages are stored elsewhere (several nodes) and the message cannot be, the answer is
// 503 with the reason: a message is never lost without the bot being told.
class SendMessageHandler : public MemoryHandler, public Guarded
{
public:
    SendMessageHandler(MessageIntake* pIntake, std::size_t maxTextBytes, std::size_t maxNameBytes)
        : _pIntake(pIntake), _maxTextBytes(maxTextBytes), _maxNameBytes(maxNameBytes)
    {
    }

    void handle(MemoryRequest& request, MemoryResponse& response) override;

private:
    MessageIntake* _pIntake;
    std::size_t _maxTextBytes;
    std::size_t _maxNameBytes;
};
