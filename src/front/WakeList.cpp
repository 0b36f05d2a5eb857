#include "WakeList.h"

void WakeList::add(Step step)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _due.push_back(std::move(step));
        if (_posted)
            return;
        _posted = true;
    }
    asio::post(_io, [this] { run(); });
}

void WakeList::run()
{
    _running.clear();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _running.swap(_due);
        _posted = false;
    }
    // A step may ask for more: those come in a run of their own.
    for (const Step& step : _running)
        (*step)();
    _running.clear();
}
