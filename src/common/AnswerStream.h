#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// An answer that goes on after its header: the handler's holders push pieces from any
// thread, and the front writes them in order as the client takes them (as chunks on a
// kept HTTP/1.1 connection, otherwise raw until the close). The connection holds no
// thread and waits in the waiting room with the bytes queued; it watches the socket, so a
// client that leaves ends the stream at once. A HEAD request never streams: its stream
// has ended before it is returned.
class AnswerStream
{
public:
    struct Options
    {
        // Written after this much silence, so proxies keep the connection.
        std::chrono::milliseconds pingEvery{15000};
        std::string ping;
        // Bytes pushed and not yet taken by the client; past it the stream ends.
        std::size_t queueLimit = 1024 * 1024;
        // Written last when the stream ends for its queue, if the client can still take it.
        std::string overflow;
        // Called once when the stream ends, whatever ends it, on the thread that ends it and
        // under the stream's own lock: it may only take note.
        std::function<void()> ended;
    };

    virtual ~AnswerStream() = default;
    // From any thread; pieces are written in the order pushed. False once the stream has
    // ended (client gone, queue over its limit, the stop): the piece was not taken, and a
    // holder may drop the stream.
    virtual bool push(std::shared_ptr<const std::string> piece) = 0;
    virtual bool open() const = 0;
    // From any thread: ends the stream as a full queue does (what is queued is dropped, the
    // overflow words are written if the client can still take them, then the close), for a
    // holder that takes it away from its client.
    virtual void cut() = 0;
};
