#pragma once

#include "PlayerRecord.h"

#include <Poco/JSON/Array.h>

struct Report;

// A player silent for longer than this is forgotten.
constexpr std::chrono::seconds STALE_AFTER{10};

// None of these lock: the caller holds the table's mutex.
void storeReport(Players& players, Report&& report, PlayerClock::time_point now);
void removeStalePlayers(Players& players, PlayerClock::time_point now);

// The table as the JSON library's own array; the answer must read exactly like its
// stringify with indentation 4.
Poco::JSON::Array playersToJson(const Players& players);

// One element of the answer array, as the JSON library writes it at indentation 4.
std::string renderPlayer(const std::string& name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z);

// The whole answer from the kept element texts: one allocation, no per-player work.
void renderPlayers(const Players& players, std::string& out);
