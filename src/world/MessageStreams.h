#pragma once

#include "PushQueue.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The streams that take a board's messages as they come: each for one name (messages to it
// and to everyone) or for every message. Not locked: the board holds its lock.
class MessageStreams
{
public:
    void add(const std::optional<std::string>& forName, StreamPtr pStream);
    // The open streams a message to `to` (absent: everyone) is for; those that ended are
    // dropped on the way.
    std::vector<StreamPtr> matching(const std::optional<std::string>& to);
    // Drops every stream that ended; gives how many remain.
    std::size_t prune();
    std::size_t size() const { return _count; }

private:
    // Moves the open streams of from into into, dropping the others.
    void take(std::vector<StreamPtr>& from, std::vector<StreamPtr>& into);

    std::vector<StreamPtr> _forAnyone;
    std::unordered_map<std::string, std::vector<StreamPtr>> _forName;
    std::size_t _count = 0;
    std::size_t _pruneAt = 64;
};
