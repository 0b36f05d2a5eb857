#include "GuessLimiter.h"

GuessLimiter::GuessLimiter(const RouteLimits& limits)
    : _perSecond(limits.guessesPerSecond), _window(limits.guessWindow), _hold(limits.guessHold),
      _clients(limits.guessClients)
{
    for (std::atomic<std::uint16_t>& count : _slots)
        count.store(0, std::memory_order_relaxed);
}

std::atomic<std::uint16_t>& GuessLimiter::slot(const Key& key)
{
    return _slots[KeyHash()(key) % SLOTS];
}

bool GuessLimiter::heldBack(const Poco::Net::IPAddress& address, Clock::time_point now)
{
    if (!anyHeld())
        return false;
    const Key key = AddressKey::of(address.addr(), address.length());
    if (slot(key).load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> lock(_mutex);
    tidy(now);
    const Table::iterator it = _byClient.find(key);
    return it != _byClient.end() && it->second.held;
}

bool GuessLimiter::tooMany(const Poco::Net::IPAddress& address, Clock::time_point now)
{
    const Key key = AddressKey::of(address.addr(), address.length());
    std::lock_guard<std::mutex> lock(_mutex);
    tidy(now);
    Table::iterator it = _byClient.find(key);
    if (it == _byClient.end())
    {
        // A full table forgets its oldest client rather than let a new one guess unlimited;
        // a held client is not among those that can be forgotten until its hold ends.
        if (_byAge.size() >= _clients)
            forget(_byClient.find(_byAge.front()));
        it = _byClient.emplace(key, Guesses()).first;
        it->second.windowStart = now;
        it->second.age = _byAge.insert(_byAge.end(), key);
    }
    else if (it->second.held)
    {
        return true;
    }
    else
    {
        _byAge.splice(_byAge.end(), _byAge, it->second.age);
    }
    Guesses& guesses = it->second;
    if (now - guesses.windowStart >= _window)
    {
        guesses.windowStart = now;
        guesses.count = 0;
    }
    if (++guesses.count <= _perSecond)
        return false;
    hold(it, now);
    return true;
}

std::size_t GuessLimiter::remembered()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _byClient.size();
}

void GuessLimiter::hold(Table::iterator it, Clock::time_point now)
{
    it->second.held = true;
    it->second.heldUntil = now + _hold;
    // Out of the order of forgetting for the whole hold, however many others come meanwhile.
    _byAge.erase(it->second.age);
    _holds.emplace_back(it->second.heldUntil, it->first);
    slot(it->first).fetch_add(1, std::memory_order_relaxed);
    _held.fetch_add(1, std::memory_order_relaxed);
}

void GuessLimiter::release(Guesses& guesses, const Key& key)
{
    guesses.held = false;
    slot(key).fetch_sub(1, std::memory_order_relaxed);
    _held.fetch_sub(1, std::memory_order_relaxed);
}

void GuessLimiter::tidy(Clock::time_point now)
{
    while (!_holds.empty() && _holds.front().first <= now)
    {
        const Table::iterator it = _byClient.find(_holds.front().second);
        // A client forgotten meanwhile, or held again since, has nothing to end here.
        if (it != _byClient.end() && it->second.held && it->second.heldUntil == _holds.front().first)
        {
            release(it->second, it->first);
            it->second.age = _byAge.insert(_byAge.end(), it->first);
        }
        _holds.pop_front();
    }
    // The oldest first; a client whose count still matters stops the sweep, which the
    // next call takes up again.
    while (!_byAge.empty())
    {
        const Table::iterator it = _byClient.find(_byAge.front());
        if (it->second.held || now - it->second.windowStart < _window)
            break;
        forget(it);
    }
}

void GuessLimiter::forget(Table::iterator it)
{
    // Only clients in the order of forgetting come here, and none of them is held.
    _byAge.erase(it->second.age);
    _byClient.erase(it);
}
