#pragma once

#include <chrono>
#include <cstddef>

// What a world holds: players and messages, and for how long.
struct WorldLimits
{
    // Far beyond any real game; bounds the answer and the memory a password holder can claim.
    // The MaxPlayers setting changes it.
    std::size_t players = 10000;
    // A player's name, as the answer writes it (an escaped control character is 6 bytes).
    std::size_t nameBytes = 256;

    // Messages between bots: kept this long and at most this many per world, in at most
    // this many bytes (as kept, rendered), the oldest dropped first. A text is at most this
    // long.
    std::chrono::milliseconds messageKeep{60000};
    std::size_t messages = 10000;
    std::size_t messageBytes = std::size_t(64) * 1024 * 1024;
    std::size_t messageTextBytes = 4096;
};
