#include "KeyHolds.h"

#include <algorithm>

void KeyHolds::add(const std::string& bot, Hold hold, const std::function<bool()>& keyed)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (!keyed())
    {
        lock.unlock();
        hold.end();
        return;
    }
    // Holds end by themselves far more often than keys are read again: swept when they
    // have doubled since the last sweep, so that each costs a constant share.
    if (_holds >= _sweepAt)
    {
        sweep();
        _sweepAt = std::max<std::size_t>(64, 2 * _holds);
    }
    _byBot[bot].push_back(std::move(hold));
    ++_holds;
}

void KeyHolds::endFor(const std::unordered_set<std::string>& bots)
{
    std::vector<Hold> ending;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const std::string& bot : bots)
        {
            const auto found = _byBot.find(bot);
            if (found == _byBot.end())
                continue;
            _holds -= found->second.size();
            std::move(found->second.begin(), found->second.end(), std::back_inserter(ending));
            _byBot.erase(found);
        }
    }
    // Outside the lock: an end takes its answer's own lock and wakes its connection.
    for (const Hold& hold : ending)
        hold.end();
}

std::size_t KeyHolds::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _holds;
}

void KeyHolds::sweep()
{
    for (auto it = _byBot.begin(); it != _byBot.end();)
    {
        std::vector<Hold>& holds = it->second;
        const auto ended =
            std::remove_if(holds.begin(), holds.end(), [](const Hold& hold) { return !hold.open(); });
        _holds -= static_cast<std::size_t>(holds.end() - ended);
        holds.erase(ended, holds.end());
        it = holds.empty() ? _byBot.erase(it) : std::next(it);
    }
}
