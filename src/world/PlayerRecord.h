#pragma once

#include <Poco/Types.h>
#include <chrono>
#include <string>

using PlayerClock = std::chrono::steady_clock;

struct PlayerRecord
{
    Poco::UInt32 x = 0;
    Poco::UInt32 y = 0;
    Poco::UInt32 z = 0;
    PlayerClock::time_point lastUpdate = PlayerClock::now();
    // This player's element of the answer array, rendered once per report so that
    // an answer is a plain join of kept texts.
    std::string text;
};
