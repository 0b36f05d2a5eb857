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
    // trimAfterPeak in a second have held at most half of their peak for trimQuiet, and
    // otherwise every trimEvery, but never in a second they held trimAfterPeak (TrimRule).
    std::size_t trimAfterPeak = std::size_t(16) * 1024 * 1024;
    std::chrono::seconds trimQuiet{3};
    std::chrono::seconds trimEvery{10};

    // The cluster link (the Nats setting). Reports a node accepts wait at most this long
    // before their batch is published, and at most this many wait at once (past it the
    // newest are dropped and counted: a bot reports again within 10 s anyway). A batch is
    // sent early once it holds this many bytes.
    Duration clusterBatchAge{2};
    std::size_t clusterQueue = 65536;
    std::size_t clusterBatchBytes = 60 * 1024;
    // While NATS is away: tried again this often, for ever, and the client library buffers
    // at most this much of what is published meanwhile (reports are not published while
    // the link is down, so only a batch caught at the moment of the loss goes there).
    Duration clusterReconnectWait{1000};
    std::size_t clusterReconnectBuffer = 1024 * 1024;
    // Batches received but not yet applied, in the client library, before it drops them.
    int clusterPendingBatches = 4096;
    // A bot's message is stored in the world's message stream (with the Nats setting): its
    // answer waits this long for the stream to confirm it, and is 503 past it.
    Duration clusterMessageAck{2000};
};
