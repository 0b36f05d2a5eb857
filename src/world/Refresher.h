#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One thread that builds shared answers again in the background, so that the reader who
// finds one old is answered at once and no serving thread stops its bots for a build.
// Started at the first job; its jobs are dropped and the thread joined when destroyed.
class Refresher
{
public:
    // prepareThread runs first on the thread (to lower its priority, for instance).
    explicit Refresher(std::function<void()> prepareThread = {});
    ~Refresher();
    Refresher(const Refresher&) = delete;
    Refresher& operator=(const Refresher&) = delete;

    // False when the job cannot be taken (no thread could be started): the caller does it.
    bool post(std::function<void()> job);

private:
    void run();

    std::function<void()> _prepareThread;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;
};
