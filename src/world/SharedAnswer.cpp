#include "SharedAnswer.h"

namespace
{

void giveAll(const std::vector<SharedAnswer::Give>& waiting, const SharedAnswer::Body& pBody)
{
    for (const SharedAnswer::Give& give : waiting)
        give(pBody);
}

} // namespace

SharedAnswer::Given SharedAnswer::share(Clock::time_point now)
{
    _served.fetch_add(1, std::memory_order_relaxed);
    return {_pBody, now > _builtAt ? now - _builtAt : Clock::duration(0), true};
}

SharedAnswer::Given SharedAnswer::get(Clock::time_point now, const Take& take, const Wait& wait)
{
    // Whether this reader builds the answer the next ones share; while the very first is
    // being built, another reader builds one of its own rather than wait.
    bool publishes = false;
    if (_maxAge > Clock::duration(0))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_pBody && _pBody->size() >= _minBytes)
        {
            if (now - _builtAt < _maxAge)
                return share(now);
            const bool recent = now - _builtAt < _maxAge + 2 * _lastBuild;
            const bool mayWait = _run && wait;
            if (_building)
            {
                if (recent || !mayWait)
                    return share(now);
                // Far older than that: the build under way is this reader's answer too.
                lock.unlock();
                Give give = wait();
                lock.lock();
                if (_building)
                {
                    _waiting.push_back(std::move(give));
                    return {};
                }
                const Body pBody = _pBody;
                lock.unlock();
                give(pBody);
                return {};
            }
            if (_run && recent)
            {
                _building = true;
                Given given = share(now);
                lock.unlock();
                return refreshLater(now, take, std::move(given));
            }
            // Older than that, the reader gets the world as it is now: after a quiet while, say.
            if (mayWait)
            {
                _building = true;
                lock.unlock();
                return buildForWaiters(take, wait, now);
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
            giveAll(abandon(), nullptr);
        throw;
    }
    // Its age counts from the question, a little before the world was read: never younger.
    if (publishes)
        publish(pBody, now, std::chrono::steady_clock::now() - started);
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
        giveAll(abandon(), nullptr);
        return given;
    }
    // The job could not be taken: this reader builds it, and is given it.
    if (Body pBody = build(parts, now))
        return {std::move(pBody), Clock::duration(0), false};
    return given;
}

SharedAnswer::Given SharedAnswer::buildForWaiters(const Take& take, const Wait& wait, Clock::time_point now)
{
    Build parts;
    Give give;
    try
    {
        parts = take();
        give = wait();
    }
    catch (...)
    {
        giveAll(abandon(), nullptr);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _waiting.push_back(std::move(give));
    }
    // Where the job cannot be taken, this thread builds it: the reader is given it all the same.
    if (!_run([this, parts, now] { build(parts, now); }))
        build(parts, now);
    return {};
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
        giveAll(abandon(), nullptr);
        return nullptr;
    }
    publish(pBody, takenAt, std::chrono::steady_clock::now() - started);
    return pBody;
}

std::vector<SharedAnswer::Give> SharedAnswer::abandon()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _building = false;
    return std::exchange(_waiting, {});
}

void SharedAnswer::publish(const Body& pBody, Clock::time_point builtAt,
                           std::chrono::steady_clock::duration took)
{
    std::vector<Give> waiting;
    Body pOld; // given back after the lock: it may be the last hold on megabytes
    {
        std::lock_guard<std::mutex> lock(_mutex);
        pOld = std::exchange(_pBody, pBody);
        _building = false;
        _builtAt = builtAt;
        _lastBuild = took;
        waiting = std::exchange(_waiting, {});
    }
    giveAll(waiting, pBody);
}
