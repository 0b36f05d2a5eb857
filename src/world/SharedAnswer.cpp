#include "SharedAnswer.h"

SharedAnswer::Given SharedAnswer::share(Clock::time_point now)
{
    _served.fetch_add(1, std::memory_order_relaxed);
    return {_pBody, now > _builtAt ? now - _builtAt : Clock::duration(0), true};
}

SharedAnswer::Given SharedAnswer::get(Clock::time_point now, const Take& take)
{
    // Whether this reader builds the answer the next ones share; while the very first is
    // being built, another reader builds one of its own rather than wait.
    bool publishes = false;
    if (_maxAge > Clock::duration(0))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_pBody && _pBody->size() >= _minBytes)
        {
            if (now - _builtAt < _maxAge || _building)
                return share(now);
            // Older than that, the reader builds afresh: after a quiet while, the world as it is.
            if (_run && now - _builtAt < _maxAge + 2 * _lastBuild)
            {
                _building = true;
                Given given = share(now);
                lock.unlock();
                return refreshLater(now, take, std::move(given));
            }
        }
        publishes = !_building;
        _building = true;
    }
    Body pBody;
    const auto started = std::chrono::steady_clock::now();
    try
    {
        pBody = std::make_shared<const std::string>(take()());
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

SharedAnswer::Given SharedAnswer::refreshLater(Clock::time_point now, const Take& take, Given given)
{
    Build parts;
    try
    {
        parts = take();
        if (_run([this, parts, now] { build(parts, now); }))
            return given;
    }
    catch (...)
    {
        // Out of memory: the next reader past the age builds it.
        std::lock_guard<std::mutex> lock(_mutex);
        _building = false;
        return given;
    }
    // The job could not be taken: this reader builds it, and is given it.
    if (Body pBody = build(parts, now))
        return {std::move(pBody), Clock::duration(0), false};
    return given;
}

SharedAnswer::Body SharedAnswer::build(const Build& build, Clock::time_point takenAt)
{
    const auto started = std::chrono::steady_clock::now();
    Body pBody;
    try
    {
        pBody = std::make_shared<const std::string>(build());
    }
    catch (...)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _building = false;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    publish(pBody, takenAt, std::chrono::steady_clock::now() - started);
    return pBody;
}

void SharedAnswer::publish(Body pBody, Clock::time_point builtAt, std::chrono::steady_clock::duration took)
{
    _building = false;
    _pBody = std::move(pBody);
    _builtAt = builtAt;
    _lastBuild = took;
}
