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

    // An answer of a large part of the world (a report's near answer, /players, /map.json)
    // built off the serving threads is waited for at most this long; past it (or at the
    // stop) its connection is closed.
    std::chrono::milliseconds wideAnswerWait{10000};

    // A reader of messages waits at most this long.
    std::chrono::milliseconds messageWait{30000};

    // An event stream (/events) writes a comment after this much silence, so proxies keep
    // it, and ends (after a reset event) once this many bytes wait for its reader.
    std::chrono::milliseconds eventPing{15000};
    std::size_t eventQueue = std::size_t(1024) * 1024;

    // Reports per second for one player (the ReportsPerSecond setting): a bucket holds this
    // long worth of the rate, so a bot may catch up after a stall. Names remembered for it:
    // those that reported within about twice that time, at most this many (0: twice `players`);
    // a new name past it waits.
    std::chrono::milliseconds rateBurst{2000};
    std::size_t rateNames = 0;
};
