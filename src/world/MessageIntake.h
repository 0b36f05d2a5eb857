#pragma once

#include "MessageBoard.h"
#include "MessageSink.h"

#include <optional>
#include <shared_mutex>
#include <string>

// Takes a bot's message: onto the board, or, while the world is shared with other nodes,
// to the sink, from which every node's board learns it.
class MessageIntake
{
public:
    explicit MessageIntake(MessageBoard& board) : _board(board) {}

    // From now on messages go to the sink; null puts them on the board again. Once the call
    // has returned, the sink it replaced is never called again (it waits for the sends
    // under way).
    void share(MessageSink* pSink);

    // Nothing once the message is stored; otherwise why not, in one line.
    std::optional<std::string> post(const MessagePost& post);

private:
    MessageBoard& _board;
    std::shared_mutex _mutex; // held shared by every send to the sink
    MessageSink* _pSink = nullptr;
};
