#pragma once

#include <chrono>
#include <cstddef>

// Every limit the server keeps, in one place: the README's limits table as code. main
// builds the server with the defaults; tests build it with small ones, so a deadline
// takes milliseconds instead of seconds.
struct Limits
{
    using Duration = std::chrono::milliseconds;

    // A bot sends its whole request at once; this long is plenty for a slow link. It
    // covers the header and the body together: past it, 408.
    Duration requestTime{10000};
    std::size_t headerBytes = 32 * 1024; // past it, 431
    // Reports are a few hundred bytes; a longer body is refused unread with 413.
    std::size_t bodyBytes = 1024 * 1024;

    // The whole answer must be taken within this; then the connection is closed.
    Duration answerTime{10000};

    // What waiting connections hold (headers and bodies being read, answers not yet taken),
    // together; past it the connections that held the most for the longest are closed.
    // Sized for a small VPS.
    std::size_t memoryBytes = std::size_t(256) * 1024 * 1024;

    // Draining an unread body before the close: until the client closes, this much
    // silence, this long in all, or this many bytes.
    Duration lingerSilence{2000};
    Duration lingerTime{5000};
    std::size_t lingerBytes = std::size_t(64) * 1024 * 1024;

    // Kept connections (when the setting asks for them): closed after this long idle,
    // longer than a proxy's usual upstream idle time so that the proxy closes first,
    // and after this many requests, which returns per-connection memory now and then.
    Duration keepIdle{15000};
    std::size_t keepRequests = 1000;

    // Connections not being served (header or body still coming, an answer being
    // taken, a body drained, idle between kept requests, waiting for an event) may number
    // this many, half of them from one address (an IPv6 client by its /64); fewer when the
    // open-file limit less the reserve below is smaller. A newcomer closes the oldest.
    std::size_t waitingConnections = 16384;
    // Descriptors kept free for bots and the server's own files.
    std::size_t reservedFiles = 256;

    // Serving threads; 0: one per core.
    unsigned threads = 0;

    // Requests in flight when a stop comes get this long to finish.
    Duration stopGrace{5000};

    // Far beyond any real game; bounds the answer and the memory a password holder can claim.
    // The MaxPlayers setting changes it.
    std::size_t players = 10000;
    // A player's name, as the answer writes it (an escaped control character is 6 bytes).
    std::size_t nameBytes = 256;

    // Wrong passwords: a client that sends more than this many in a second is held back for
    // guessHold; this many clients not held back are remembered.
    int guessesPerSecond = 20;
    std::chrono::seconds guessHold{10};
    std::size_t guessClients = 16384;

    // Messages between bots: kept this long and at most this many per world, in at most
    // this many bytes (as kept, rendered), the oldest dropped first. A text is at most this
    // long; a reader waits at most this long.
    Duration messageKeep{60000};
    std::size_t messages = 10000;
    std::size_t messageBytes = std::size_t(64) * 1024 * 1024;
    std::size_t messageTextBytes = 4096;
    Duration messageWait{30000};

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
};
