/*
 * These are the shared books. Waiting places are kept under a mutex, with a share for each
 * address. Held bytes, open connections and answers by status are kept in relaxed atomics.
 */
#include "FrontBooks.h"

FrontBooks::FrontBooks(const Limits& limits, std::size_t waitingLimit)
    : _limits(limits), _waitingLimit(waitingLimit)
{
}

FrontBooks::Claim FrontBooks::claimWaiting(const std::string& address)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_waiting >= _waitingLimit)
        return Claim::Full;
    std::size_t& mine = _byAddress[address];
    // One address may take at most half the places, rounded up; for example, a limit of 5 allows
    // 3.
    if (mine >= (_waitingLimit + 1) / 2)
        return Claim::AddressFull;
    ++mine;
    ++_waiting;
    return Claim::Taken;
}

void FrontBooks::releaseWaiting(const std::string& address)
{
    std::lock_guard<std::mutex> lock(_mutex);
    --_waiting;
    const auto it = _byAddress.find(address);
    // An address is erased once its count reaches zero, so the map holds only addresses that are
    // waiting.
    if (it != _byAddress.end() && --it->second == 0)
        _byAddress.erase(it);
}

void FrontBooks::countAnswer(int status)
{
    // Statuses outside 0 to 599 are not counted.
    if (status >= 0 && status < static_cast<int>(_answers.size()))
        _answers[static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

FrontBooks::Snapshot FrontBooks::snapshot() const
{
    Snapshot snapshot;
    // The values are read one at a time, so a snapshot is not taken at a single instant.
    snapshot.open = open();
    snapshot.heldBytes = _held.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        snapshot.waiting = _waiting;
    }
    for (std::size_t i = 0; i < _answers.size(); ++i)
        snapshot.answers[i] = _answers[i].load(std::memory_order_relaxed);
    return snapshot;
}
