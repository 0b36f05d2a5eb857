#pragma once

#include <chrono>
#include <cstddef>

// What a world holds: players and messages, and for how long.
struct WorldLimits
{
    // Far beyond any real game; bounds the answer and the memory a password holder can claim.
    // The MaxPlayers setting changes it.
    std::size_t maxPlayers = 10000;
    // A player silent for longer than this is forgotten: the rule every bot relies on.
    std::chrono::milliseconds forgetAfter{10000};
    // The whole world's answers to readers (/players, /map.json without a question) are
    // built once for every reader asking within this long, when they are at least this
    // large (a small one costs less to build afresh than to be stale); 0 builds one per reader.
    std::chrono::milliseconds sharedAnswerAge{100};
    std::size_t sharedAnswerBytes = 64 * 1024;
    // A player's name, as the answer writes it (an escaped control character is 6 bytes).
    std::size_t nameBytes = 256;

    // Messages between bots: kept this long and at most this many per world, in at most
    // this many bytes (as kept, rendered), the oldest dropped first. A text is at most this
    // long.
    std::chrono::milliseconds messageKeep{60000};
    std::size_t messagesKept = 10000;
    std::size_t messageBytesKept = std::size_t(64) * 1024 * 1024;
    std::size_t messageTextBytes = 4096;
    // One answer of messages holds at most this many, in at most this many bytes, the
    // oldest first: a reader asks for the rest after the last Id it got. A stream's first
    // messages, those kept from before it opened, are bounded alike (the newest of them).
    std::size_t messageAnswerCount = 1000;
    std::size_t messageAnswerBytes = std::size_t(1024) * 1024;
};
