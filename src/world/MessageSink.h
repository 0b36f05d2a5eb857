#pragma once

#include "MessagePost.h"

#include <optional>
#include <string>

// Where a world's messages are stored when the world spans several nodes: somewhere every
// node reads them from, in one order and under one Id each, onto its own board.
class MessageSink
{
public:
    virtual ~MessageSink() = default;
    // Nothing once the message is stored there; otherwise why not, in one line fit for the
    // client. May wait, a bounded time, for the store to say so.
    virtual std::optional<std::string> send(const MessagePost& post) = 0;
};
