#pragma once

#include <Poco/Net/IPAddress.h>
#include <chrono>
#include <map>
#include <mutex>

// Counts wrong passwords per address. An address that sends more than GUESSES_PER_SECOND
// of them is told to wait for BLOCK_TIME. Only refused requests reach it, so a request
// with the right password never waits on its lock.
class GuessLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int GUESSES_PER_SECOND = 20;
    static constexpr std::chrono::seconds BLOCK_TIME{10};

    // Records one wrong password; true when the address has sent too many.
    bool tooMany(const Poco::Net::IPAddress& address, Clock::time_point now = Clock::now());

private:
    struct Guesses
    {
        Clock::time_point windowStart;
        int count = 0;
        Clock::time_point blockedUntil;
    };

    void forgetQuietAddresses(Clock::time_point now);

    std::mutex _mutex;
    std::map<Poco::Net::IPAddress, Guesses> _byAddress;
};
