#pragma once

#include "EventText.h"
#include "common/AnswerStream.h"

#include <Poco/Types.h>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

using StreamPtr = std::shared_ptr<AnswerStream>;

// Events on their way to streams, in the order their owner decided them under its own
// lock, pushed after that lock is gone. Whichever thread flushes first pushes for all the
// others that add meanwhile, so no thread waits on another's pushing, and every stream
// takes its events in the order they were added.
class PushQueue
{
public:
    // Called under the owner's lock, in the order the events happened.
    void add(EventText pEvent, std::vector<StreamPtr> streams);
    void add(EventText pEvent, StreamPtr pStream);

    // After the owner's lock: pushes what is waiting, unless another thread is at it.
    void flush();
    bool pending() const { return _pending.load(std::memory_order_acquire); }

    // Pieces a stream took.
    Poco::UInt64 sent() const { return _sent.load(std::memory_order_relaxed); }

private:
    // For one stream, as most events are, pStream alone: no list is allocated for it.
    struct Batch
    {
        EventText pEvent;
        StreamPtr pStream;
        std::vector<StreamPtr> streams;
    };

    std::mutex _mutex;
    std::deque<Batch> _batches;
    bool _flushing = false;
    std::atomic<bool> _pending{false};
    std::atomic<Poco::UInt64> _sent{0};
};
