#include "SharedAnswer.h"

SharedAnswer::Given SharedAnswer::share(Clock::time_point now)
{
    _served.fetch_add(1, std::memory_order_relaxed);
    return {_pBody, now > _builtAt ? now - _builtAt : Clock::duration(0), true};
}

SharedAnswer::Given SharedAnswer::get(Clock::time_point now, const Build& build)
{
    // Whether this reader builds the answer the next ones share; while the very first is
    // being built, another reader builds one of its own rather than wait.
    bool publishes = false;
    if (_maxAge > Clock::duration(0))
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_pBody && _pBody->size() >= _minBytes &&
            (now - _builtAt < _maxAge || _building || refreshLater(now, build)))
            return share(now);
        publishes = !_building;
        _building = true;
    }
    Body pBody;
    const auto started = std::chrono::steady_clock::now();
    try
    {
        pBody = std::make_shared<const std::string>(build());
    }
    catch (...)
    {
        if (publishes)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _building = false;
        }
        throw;
    }
    if (publishes)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Its age counts from the question, a little before the world was read: never younger.
        publish(pBody, now, std::chrono::steady_clock::now() - started);
    }
    return {std::move(pBody), Clock::duration(0), false};
}

bool SharedAnswer::refreshLater(Clock::time_point now, const Build& build)
{
    // Older than that, the reader builds afresh: after a quiet while, the world as it is.
    if (!_run || now - _builtAt >= _maxAge + 2 * _lastBuild)
        return false;
    _building = true;
    if (_run([this, build] { refresh(build); }))
        return true;
    _building = false;
    return false;
}

void SharedAnswer::refresh(const Build& build)
{
    const Clock::time_point now = _clock();
    const auto started = std::chrono::steady_clock::now();
    Body pBody;
    try
    {
        pBody = std::make_shared<const std::string>(build());
    }
    catch (...)
    {
        // Out of memory: the next reader past the age builds it.
        std::lock_guard<std::mutex> lock(_mutex);
        _building = false;
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    publish(std::move(pBody), now, std::chrono::steady_clock::now() - started);
}

void SharedAnswer::publish(Body pBody, Clock::time_point builtAt, std::chrono::steady_clock::duration took)
{
    _building = false;
    _pBody = std::move(pBody);
    _builtAt = builtAt;
    _lastBuild = took;
}
