/*
 * Queues events with their streams under a mutex; flush lets one thread at a time swap the whole
 * queue out, push it with the mutex released, count the successful pushes, and loop until nothing
 * is left. A concurrent flusher returns at once, because the running one's loop takes whatever it
 * adds.
 */
#include "PushQueue.h"

void PushQueue::add(EventText pEvent, std::vector<StreamPtr> streams)
{
    // An empty list queues nothing and leaves pending() as it was.
    if (streams.empty())
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    _batches.push_back({std::move(pEvent), nullptr, std::move(streams)});
    _pending.store(true, std::memory_order_release);
}

void PushQueue::add(EventText pEvent, StreamPtr pStream)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _batches.push_back({std::move(pEvent), std::move(pStream), {}});
    _pending.store(true, std::memory_order_release);
}

void PushQueue::flush()
{
    if (!pending())
        return;
    std::unique_lock<std::mutex> lock(_mutex);
    // Returning is enough: the flushing thread checks _batches again under the lock before it
    // stops.
    if (_flushing)
        return;
    _flushing = true;
    // Should a push throw, the next flush must not find the queue taken for ever.
    struct Release
    {
        std::unique_lock<std::mutex>& lock;
        bool& flushing;
        ~Release()
        {
            if (!lock.owns_lock())
                lock.lock();
            flushing = false;
        }
    } release{lock, _flushing};
    while (!_batches.empty())
    {
        std::deque<Batch> taken;
        taken.swap(_batches);
        _pending.store(false, std::memory_order_relaxed);
        lock.unlock();
        Poco::UInt64 sent = 0;
        for (const Batch& batch : taken)
        {
            if (batch.pStream)
                sent += batch.pStream->push(batch.pEvent) ? 1 : 0;
            for (const StreamPtr& pStream : batch.streams)
                sent += pStream->push(batch.pEvent) ? 1 : 0;
        }
        _sent.fetch_add(sent, std::memory_order_relaxed);
        // The streams and the events are let go here, outside the lock.
        taken.clear();
        lock.lock();
    }
}
