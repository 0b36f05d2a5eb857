#pragma once

#include <cstddef>
#include <cstdint>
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

    // seen: the generation of the keys the bot was known by. A hold from keys read again
    // since (in the moment between its check and this) is ended at once.
    void add(const std::string& bot, Hold hold, std::uint64_t seen);
    // Read before a bot's key is looked up; raised by a reload once its new keys are in force.
    std::uint64_t generation() const;
    void advance();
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
    std::uint64_t _generation = 0;
};
