/*
 * Runs posted jobs one at a time on a single thread, which the first post starts and which runs
 * the prepareThread hook first. The destructor drops queued jobs, wakes the thread and joins it,
 * so it waits for a running job to finish.
 */
#include "Refresher.h"

#include <system_error>

Refresher::Refresher(std::function<void()> prepareThread) : _prepareThread(std::move(prepareThread)) {}

Refresher::~Refresher()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        _jobs.clear();
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

bool Refresher::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping)
        return false;
    if (!_thread.joinable())
    {
        try
        {
            _thread = std::thread([this] { run(); });
        }
        catch (const std::system_error&)
        {
            // With no thread, the job is not queued, and the caller runs it itself.
            return false;
        }
    }
    _jobs.push_back(std::move(job));
    _wake.notify_one();
    return true;
}

void Refresher::run()
{
    if (_prepareThread)
        _prepareThread();
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        // Stopping is checked before the queue, so no queued job runs once stopping is set.
        _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
        if (_stopping)
            return;
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}
