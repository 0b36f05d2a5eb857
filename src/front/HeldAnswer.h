#pragma once

#include "common/AnswerStream.h"
#include "common/LaterAnswer.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// The front's side of every answer a handler gives later: one body (a wait) or pieces
// that go on (a stream). Holders give or push from any thread; the connection that holds
// the request is woken through the function it attaches, on its own thread, and takes
// what came. A stream's pieces are shared bytes, held by reference until written.
class HeldAnswer : public LaterAnswer, public AnswerStream
{
public:
    using Piece = std::shared_ptr<const std::string>;

    // A wait: one body, or the fallback when the wait ends first (without one, the close).
    HeldAnswer(std::chrono::milliseconds wait, std::optional<std::string> fallback);
    // A stream; ended at once when it may not be written (a HEAD request).
    HeldAnswer(AnswerStream::Options options, bool ended);

    bool give(std::string body) override;
    bool giveShared(Piece pBody) override;
    bool waiting() const override;
    bool push(Piece piece) override;
    bool open() const override { return waiting(); }
    void cut() override;

    bool streams() const { return _streams; }
    std::chrono::milliseconds wait() const { return _wait; }
    const AnswerStream::Options& options() const { return _options; }
    std::size_t heldBytes() const;

    // The connection is ready to be woken; if something came already, wake runs at once.
    // wake only hands a step to the connection's thread: it is called under the answer's lock.
    void attach(std::function<void()> wake);
    // What came since the last take, into into (emptied first): a wait's one body, or a
    // stream's pieces in order. The lists trade places, so neither allocates once both have
    // grown. A stream whose queue went past its limit has ended: overflowed() says so.
    void take(std::vector<Piece>& into);
    bool overflowed() const;
    // Ended for its queue, not cut by a holder.
    bool endedForQueue() const;
    // Pieces taken and not yet written (the connection's own count, for the queue's limit).
    void written(std::size_t bytes);
    // The wait is over (its time, or the stop), unless an answer came first: false then.
    // Otherwise fallback takes the body to send instead, or none when the wait has none.
    bool expire(std::optional<std::string>& fallback);
    // The connection is gone or the stream ended: holders learn it from waiting()/open().
    void abandon();

private:
    bool add(Piece piece, bool last);
    // Under the lock.
    void end();

    const bool _streams;
    const std::chrono::milliseconds _wait{0};
    const AnswerStream::Options _options;
    std::optional<std::string> _fallback;
    mutable std::mutex _mutex;
    // False once nothing more is taken; changed under the lock, read without it too.
    std::atomic<bool> _open{true};
    bool _overflow = false; // ended for its queue, or cut
    bool _cut = false;
    std::vector<Piece> _queue;
    std::size_t _queued = 0; // bytes given and not yet written
    std::function<void()> _wake;
};
