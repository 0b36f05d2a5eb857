/*
 * Sends a posted message to the shared sink when one is set, otherwise onto the local board;
 * share's exclusive lock waits for sends in progress.
 */
#include "MessageIntake.h"

#include <mutex>

void MessageIntake::share(MessageSink* pSink)
{
    std::unique_lock<std::shared_mutex> lock(_mutex);
    _pSink = pSink;
}

std::optional<std::string> MessageIntake::post(const MessagePost& post)
{
    {
        std::shared_lock<std::shared_mutex> lock(_mutex);
        if (_pSink)
            return _pSink->send(post);
    }
    _board.post(post.from, post.to, post.text);
    return std::nullopt;
}
