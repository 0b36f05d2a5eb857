#include "GuessLimiter.h"

namespace
{

// Enough for any real crowd of clients; past it, addresses that went quiet are dropped.
constexpr std::size_t MAX_ADDRESSES = 4096;

} // namespace

bool GuessLimiter::tooMany(const Poco::Net::IPAddress& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_byAddress.size() >= MAX_ADDRESSES && _byAddress.count(address) == 0)
    {
        forgetQuietAddresses(now);
        if (_byAddress.size() >= MAX_ADDRESSES)
            return false;
    }
    Guesses& guesses = _byAddress[address];
    if (now < guesses.blockedUntil)
        return true;
    if (now - guesses.windowStart >= std::chrono::seconds(1))
    {
        guesses.windowStart = now;
        guesses.count = 0;
    }
    if (++guesses.count <= GUESSES_PER_SECOND)
        return false;
    guesses.blockedUntil = now + BLOCK_TIME;
    return true;
}

void GuessLimiter::forgetQuietAddresses(Clock::time_point now)
{
    for (auto it = _byAddress.begin(); it != _byAddress.end();)
    {
        if (now >= it->second.blockedUntil && now - it->second.windowStart >= std::chrono::seconds(1))
            it = _byAddress.erase(it);
        else
            ++it;
    }
}
