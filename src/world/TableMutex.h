#pragma once

#include <mutex>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The world's lock: held for a few microseconds by one serving thread per core, so a
// thread that finds it taken first waits a little on its core rather than sleeping at
// once; putting a thread to sleep and waking it costs more than the wait.
class TableMutex
{
public:
    void lock()
    {
        for (int spin = 0; spin < SPINS; ++spin)
        {
            if (_mutex.try_lock())
                return;
            pause();
        }
        _mutex.lock();
    }
    // For a waiter that knows the holder will be long: it sleeps at once.
    void lockAtOnce() { _mutex.lock(); }
    bool try_lock() { return _mutex.try_lock(); }
    void unlock() { _mutex.unlock(); }

private:
    // 400 pauses: a few microseconds, longer than a near answer holds the lock.
    static constexpr int SPINS = 400;

    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    std::mutex _mutex;
};
