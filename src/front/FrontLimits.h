#pragma once

#include <chrono>
#include <cstddef>

// The transport's limits: what a connection may take of time, bytes and places.
struct FrontLimits
{
    using Duration = std::chrono::milliseconds;

    // A bot sends its whole request at once; this long is plenty for a slow link. It
    // covers the header and the body together: past it, 408.
    Duration requestTime{10000};
    std::size_t headerBytes = 32 * 1024; // past it, 431
    // Each field costs the header parser a walk of those before it: past this many, 431.
    std::size_t headerFields = 100;
    // The header parser reads no longer target (past it, 414), field name or field value,
    // folded lines joined (past them, 431): said on the scan, as the other caps are.
    std::size_t targetBytes = 16384;
    std::size_t fieldNameBytes = 256;
    std::size_t fieldValueBytes = 8192;
    // Reports are a few hundred bytes; a longer body is refused unread with 413.
    std::size_t bodyBytes = 1024 * 1024;

    // The whole answer must be taken within this; then the connection is closed.
    Duration answerTime{10000};

    // What waiting connections hold (headers parsed and being read, bodies, answers not yet
    // taken), together; past it the connections that held the most for the longest are
    // closed. Sized for a small VPS.
    std::size_t memoryBytes = std::size_t(256) * 1024 * 1024;

    // Draining an unread body before the close: until the client closes, this much
    // silence, this long in all, or this many bytes.
    Duration lingerSilence{2000};
    Duration lingerTime{5000};
    std::size_t lingerBytes = std::size_t(64) * 1024 * 1024;

    // What the system may buffer of a stream its client does not take: the rest waits in
    // the stream's own queue, counted and bounded, instead of megabytes of kernel memory
    // per stuck client that slow every other socket.
    std::size_t streamSendBuffer = 16 * 1024;

    // One connection's answer goes out this much at a time: a reader taking a 10 MB world
    // as fast as loopback gives it would otherwise hold its serving thread for the whole
    // answer while the bots on that thread wait.
    std::size_t writeTurnBytes = 256 * 1024;

    // A kept connection keeps its last answer's room for the next one up to this size:
    // a near answer's few kilobytes are written without an allocation; a large world's
    // answer gives its memory back.
    std::size_t keptAnswerRoom = 16 * 1024;

    // Kept connections (when the setting asks for them): closed after this long idle,
    // longer than a proxy's usual upstream idle time so that the proxy closes first,
    // and after this many requests, which returns per-connection memory now and then.
    Duration keepIdle{15000};
    std::size_t keepRequests = 1000;

    // Connections not being served (header or body still coming, an answer being
    // taken, a body drained, idle between kept requests, waiting for an event) may number
    // this many, this share of them (in percent) from one address (an IPv6 client by its
    // /64); fewer when the open-file limit less the reserve below is smaller. A newcomer
    // closes the oldest.
    std::size_t waitingConnections = 16384;
    std::size_t addressSharePercent = 50;
    // Descriptors kept free for bots and the server's own files.
    std::size_t reservedFiles = 256;
    // After a failed accept (out of descriptors, say), the next try waits this long.
    Duration acceptRetry{50};

    // Serving threads; 0: one per core.
    unsigned threads = 0;

    // Requests in flight when a stop comes get this long to finish.
    Duration stopGrace{5000};

    // A failure repeated on standard error: at most one line this often.
    Duration failureLogEvery{60000};
};
