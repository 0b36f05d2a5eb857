/*
 * Keeps one later answer under a mutex. Whichever of give() and expire() runs first settles it,
 * and the other then returns false or nothing; abandon() also makes give() fail and drops the wake
 * function. attach() runs wake at once if the answer came before it.
 */
#include "ParkedAnswer.h"

bool ParkedAnswer::give(std::string body)
{
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_answered || _abandoned)
            return false;
        _answered = true;
        _given = std::move(body);
        wake = _wake;
    }
    // Wake runs outside the lock, so it can call takeGiven() on the same thread without locking
    // the mutex twice.
    if (wake)
        wake();
    return true;
}

bool ParkedAnswer::waiting() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return !_answered && !_abandoned;
}

void ParkedAnswer::attach(std::function<void()> wake)
{
    bool answered = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _wake = wake;
        answered = _answered;
    }
    if (answered)
        wake();
}

std::string ParkedAnswer::takeGiven()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return std::move(_given);
}

std::optional<std::string> ParkedAnswer::expire()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_answered)
        return std::nullopt;
    _answered = true;
    return std::move(_fallback);
}

void ParkedAnswer::abandon()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _abandoned = true;
    _wake = nullptr;
}

std::size_t ParkedAnswer::heldBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return sizeof(ParkedAnswer) + _fallback.capacity() + _given.capacity();
}
