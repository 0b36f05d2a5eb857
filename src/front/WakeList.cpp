#include "WakeList.h"

#include <exception>

void WakeList::add(Step step)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _due.push_back(std::move(step));
        if (_posted)
            return;
        _posted = true;
    }
    try
    {
        asio::post(_io, [this] { run(); });
    }
    catch (...)
    {
        // Out of memory: the step stays due, and the next add posts a run that takes it.
        std::lock_guard<std::mutex> lock(_mutex);
        _posted = false;
        throw;
    }
}

void WakeList::run()
{
    _running.clear();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _running.swap(_due);
        _posted = false;
    }
    // A step may ask for more: those come in a run of their own. One that throws (out of
    // memory) costs the others nothing: the first failure goes on once all have run.
    std::exception_ptr pFailure;
    for (const Step& step : _running)
    {
        try
        {
            (*step)();
        }
        catch (...)
        {
            if (!pFailure)
                pFailure = std::current_exception();
        }
    }
    _running.clear();
    if (pFailure)
        std::rethrow_exception(pFailure);
}
