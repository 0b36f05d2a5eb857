#pragma once

#include "RouteLimits.h"
#include "common/AddressKey.h"

#include <Poco/Net/IPAddress.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

// Counts wrong passwords per client. A client that sends more than guessesPerSecond of them
// within guessWindow is held back for guessHold: none of its requests has its password
// compared until then. An IPv6 client counts by its /64, the block a single host is given.
// Past guessClients the client seen longest ago is forgotten; a held-back client
// is never forgotten before its hold ends (holds are bounded by the guesses they take).
class GuessLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    explicit GuessLimiter(const RouteLimits& limits = RouteLimits());

    std::chrono::seconds holdTime() const { return _hold; }

    // False at the cost of one atomic load while nobody is held back; the reports of
    // every bot take this path.
    bool anyHeld() const { return _held.load(std::memory_order_relaxed) != 0; }

    // True while the client is held back. Takes the lock only when a held client shares
    // the address's slot in a small table of counts.
    bool heldBack(const Poco::Net::IPAddress& address, Clock::time_point now);

    // Records one wrong password; true when it was one too many, which starts the hold.
    bool tooMany(const Poco::Net::IPAddress& address, Clock::time_point now = Clock::now());

    // Clients remembered now, held back or not.
    std::size_t remembered();

    // Clients count as the front counts them: an IPv6 client by its /64.
    using Key = AddressKey;

private:
    using KeyHash = AddressKeyHash;
    struct Guesses
    {
        Clock::time_point windowStart;
        int count = 0;
        bool held = false;
        Clock::time_point heldUntil;
        std::list<Key>::iterator age;
    };
    using Table = std::unordered_map<Key, Guesses, KeyHash>;

    static constexpr std::size_t SLOTS = 1 << 14;

    std::atomic<std::uint16_t>& slot(const Key& key);
    void hold(Table::iterator it, Clock::time_point now);
    void release(Guesses& guesses, const Key& key);
    // Ends the holds that are over and forgets clients whose count no longer matters.
    void tidy(Clock::time_point now);
    void forget(Table::iterator it);

    const int _perSecond;
    const std::chrono::seconds _window;
    const std::chrono::seconds _hold;
    const std::size_t _clients;
    std::atomic<int> _held{0};
    // Held clients by a hash of their key; zero means none of them hashes here.
    std::array<std::atomic<std::uint16_t>, SLOTS> _slots;

    std::mutex _mutex;
    Table _byClient;
    std::list<Key> _byAge;                                // not held; seen longest ago first
    std::deque<std::pair<Clock::time_point, Key>> _holds; // in the order they end
};
