/*
 * Keeps message streams grouped by the name they are for, plus those for everyone. Ended streams
 * are dropped only when a message's streams are gathered, and _count includes them until then. A
 * full sweep runs once the count reaches _pruneAt.
 */
#include "MessageStreams.h"

#include <algorithm>

void MessageStreams::add(const std::optional<std::string>& forName, StreamPtr pStream)
{
    // Streams for names no message comes to would pile up: swept once as many more came.
    if (_count >= _pruneAt)
        _pruneAt = std::max<std::size_t>(64, 2 * prune());
    if (forName)
        _forName[*forName].push_back(std::move(pStream));
    else
        _forAnyone.push_back(std::move(pStream));
    ++_count;
}

void MessageStreams::take(std::vector<StreamPtr>& from, std::vector<StreamPtr>& into)
{
    // The partition is not stable, so open streams may change order among themselves.
    const auto ended = std::partition(from.begin(), from.end(), [](const StreamPtr& p) { return p->open(); });
    _count -= static_cast<std::size_t>(from.end() - ended);
    from.erase(ended, from.end());
    into.insert(into.end(), from.begin(), from.end());
}

std::vector<StreamPtr> MessageStreams::matching(const std::optional<std::string>& to)
{
    std::vector<StreamPtr> found;
    if (_count == 0)
        return found;
    found.reserve(_count);
    take(_forAnyone, found);
    if (to)
    {
        const auto it = _forName.find(*to);
        if (it != _forName.end())
        {
            take(it->second, found);
            // An emptied name is erased, so the map keeps no names without streams.
            if (it->second.empty())
                _forName.erase(it);
        }
        return found;
    }
    for (auto it = _forName.begin(); it != _forName.end();)
    {
        take(it->second, found);
        it = it->second.empty() ? _forName.erase(it) : std::next(it);
    }
    return found;
}

std::size_t MessageStreams::prune()
{
    std::vector<StreamPtr> open;
    matching(std::nullopt).swap(open);
    return _count;
}
