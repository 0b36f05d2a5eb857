#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What bots keep open with their keys (event streams, long polls): when the keys are read
// again, a bot whose key was taken away or replaced loses them at once, not only at its
// next request.
class KeyHolds
{
public:
    struct Hold
    {
        std::function<bool()> open; // false once it has ended by itself
        std::function<void()> end;
    };

    // keyed: whether the key the request came with is still the bot's, asked under this
    // lock. A reload's sweep takes the lock after its new keys are in force, so a hold whose
    // key it took away in the moment before (between the request's check and this) is ended
    // here, at once.
    void add(const std::string& bot, Hold hold, const std::function<bool()>& keyed);
    // Ends every hold of these bots.
    void endFor(const std::unordered_set<std::string>& bots);
    std::size_t size() const;

private:
    // Under the lock: lets go of the holds that ended by themselves.
    void sweep();

    mutable std::mutex _mutex;
    std::unordered_map<std::string, std::vector<Hold>> _byBot;
    std::size_t _holds = 0;
    std::size_t _sweepAt = 64;
};
