#pragma once

#include "world/WorldLimits.h"

#include <chrono>
#include <cstddef>

// The routes' limits, beside those of the world they serve.
struct RouteLimits : WorldLimits
{
    // Wrong passwords: a client that sends more than guessesPerSecond of them within
    // guessWindow is held back for guessHold; this many clients not held back are
    // remembered.
    int guessesPerSecond = 20;
    std::chrono::seconds guessWindow{1};
    std::chrono::seconds guessHold{10};
    std::size_t guessClients = 16384;

    // A reader of messages waits at most this long.
    std::chrono::milliseconds messageWait{30000};
};
