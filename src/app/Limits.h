#pragma once

#include "front/FrontLimits.h"
#include "routes/RouteLimits.h"

#include <chrono>
#include <cstddef>

// Every limit the server keeps, in one place: the README's limits table as code. Each
// layer reads its own slice. main builds the server with the defaults; tests build it
// with small ones, so a deadline takes milliseconds instead of seconds.
struct Limits : FrontLimits, RouteLimits
{
    using Duration = FrontLimits::Duration;

    // The largest MaxPlayers a configuration may ask for.
    std::size_t playersSetting = 1000000;
    // The largest ReportsPerSecond a configuration may ask for.
    double reportsPerSecondSetting = 1000000;

    // Freed memory goes back to the system once waiting connections that held at least
    // trimAfterPeak have let half of it go, and otherwise every trimEvery.
    std::size_t trimAfterPeak = std::size_t(16) * 1024 * 1024;
    std::chrono::seconds trimEvery{10};
};
