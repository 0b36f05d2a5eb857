#include "HeldAnswer.h"

HeldAnswer::HeldAnswer(std::chrono::milliseconds wait, std::optional<std::string> fallback)
    : _streams(false), _wait(wait), _fallback(std::move(fallback))
{
}

HeldAnswer::HeldAnswer(AnswerStream::Options options, bool ended)
    : _streams(true), _options(std::move(options)), _open(!ended)
{
}

bool HeldAnswer::give(std::string body)
{
    return giveShared(std::make_shared<const std::string>(std::move(body)));
}

bool HeldAnswer::giveShared(Piece pBody)
{
    return !_streams && add(std::move(pBody), true);
}

bool HeldAnswer::push(Piece piece)
{
    return _streams && add(std::move(piece), false);
}

bool HeldAnswer::add(Piece piece, bool last)
{
    // The wake only hands a step to the connection's thread, so it is called under the lock: a
    // copy of it for each piece would cost an allocation.
    std::lock_guard<std::mutex> lock(_mutex);
    if (!waiting())
        return false;
    if (_streams && _queued + piece->size() > _options.queueLimit)
    {
        // A subscriber that does not read gives its bytes back; the bot that pushed is not
        // slowed.
        end();
        _overflow = true;
        _queue.clear();
        if (_wake)
            _wake();
        return false;
    }
    _queued += piece->size();
    _queue.push_back(std::move(piece));
    if (last)
        end();
    // Woken once per batch: the connection takes the whole queue.
    if (_queue.size() == 1 && _wake)
        _wake();
    return true;
}

bool HeldAnswer::waiting() const
{
    // Asked of every stream a message goes to: no lock for it.
    return _open.load(std::memory_order_acquire);
}

void HeldAnswer::end()
{
    if (_open.exchange(false, std::memory_order_acq_rel) && _options.ended)
        _options.ended();
}

void HeldAnswer::attach(std::function<void()> wake)
{
    bool woken = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _wake = wake;
        woken = !_queue.empty() || _overflow;
    }
    if (woken)
        wake();
}

void HeldAnswer::take(std::vector<Piece>& into)
{
    into.clear();
    std::lock_guard<std::mutex> lock(_mutex);
    _queue.swap(into);
}

bool HeldAnswer::overflowed() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _overflow;
}

bool HeldAnswer::endedForQueue() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _overflow && !_cut;
}

void HeldAnswer::cut()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_streams || !waiting())
        return;
    end();
    _overflow = true;
    _cut = true;
    _queue.clear();
    if (_wake)
        _wake();
}

void HeldAnswer::written(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _queued -= std::min(bytes, _queued);
}

bool HeldAnswer::expire(std::optional<std::string>& fallback)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!waiting())
        return false;
    end();
    fallback = std::move(_fallback);
    return true;
}

void HeldAnswer::abandon()
{
    std::lock_guard<std::mutex> lock(_mutex);
    end();
    _queue.clear();
    _queued = 0;
    _wake = nullptr;
}

std::size_t HeldAnswer::heldBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return sizeof(HeldAnswer) + (_fallback ? _fallback->capacity() : 0) + _queued +
           _queue.capacity() * sizeof(Piece);
}
