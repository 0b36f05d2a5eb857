#include "SharedAnswer.h"

SharedAnswer::Given SharedAnswer::share(Clock::time_point now)
{
    _served.fetch_add(1, std::memory_order_relaxed);
    return {_pBody, now > _builtAt ? now - _builtAt : Clock::duration(0), true};
}

SharedAnswer::Given SharedAnswer::get(Clock::time_point now, const std::function<std::string()>& build)
{
    // Whether this reader builds the answer the next ones share; while the very first is
    // being built, another reader builds one of its own rather than wait.
    bool publish = false;
    if (_maxAge > Clock::duration(0))
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_pBody && _pBody->size() >= _minBytes && (now - _builtAt < _maxAge || _building))
            return share(now);
        publish = !_building;
        _building = true;
    }
    Body pBody;
    try
    {
        pBody = std::make_shared<const std::string>(build());
    }
    catch (...)
    {
        if (publish)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _building = false;
        }
        throw;
    }
    if (publish)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _building = false;
        _pBody = pBody;
        // Its age counts from the question, a little before the world was read: never younger.
        _builtAt = now;
    }
    return {std::move(pBody), Clock::duration(0), false};
}
