#pragma once

#include "app/Limits.h"

#include <Poco/Types.h>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

// The books the serving threads share: connections open and waiting, answer bytes held
// for slow readers, and answers by status. Only connections that wait touch the lock;
// a bot answered at once touches nothing but relaxed counters.
class FrontBooks
{
public:
    FrontBooks(const Limits& limits, std::size_t waitingLimit);

    const Limits& limits() const { return _limits; }
    std::size_t waitingLimit() const { return _waitingLimit; }

    // Held answer bytes: a new request is refused while they are at the cap.
    bool answersFit() const { return _held.load(std::memory_order_relaxed) < _limits.heldBytes; }
    void hold(std::size_t bytes) { _held.fetch_add(bytes, std::memory_order_relaxed); }
    void release(std::size_t bytes) { _held.fetch_sub(bytes, std::memory_order_relaxed); }

    enum class Claim
    {
        Taken,
        Full,        // every waiting place is taken
        AddressFull  // this address has its share
    };
    Claim claimWaiting(const std::string& address);
    void releaseWaiting(const std::string& address);

    void opened() { _open.fetch_add(1, std::memory_order_relaxed); }
    void closed() { _open.fetch_sub(1, std::memory_order_relaxed); }
    std::size_t open() const { return _open.load(std::memory_order_relaxed); }

    void countAnswer(int status);

    struct Snapshot
    {
        std::size_t open = 0;
        std::size_t waiting = 0;
        std::size_t heldBytes = 0;
        // Answers written, by status; index by statusIndex().
        std::array<Poco::UInt64, 600> answers{};
    };
    Snapshot snapshot() const;

private:
    const Limits& _limits;
    const std::size_t _waitingLimit;
    std::atomic<std::size_t> _held{0};
    std::atomic<std::size_t> _open{0};
    mutable std::mutex _mutex;
    std::size_t _waiting = 0;
    std::unordered_map<std::string, std::size_t> _byAddress; // raw address bytes
    std::array<std::atomic<Poco::UInt64>, 600> _answers{};
};

// A place among the waiting connections, given back when destroyed.
class WaitingSlot
{
public:
    WaitingSlot(FrontBooks& books, std::string address) : _books(books), _address(std::move(address)) {}
    ~WaitingSlot() { _books.releaseWaiting(_address); }
    WaitingSlot(const WaitingSlot&) = delete;
    WaitingSlot& operator=(const WaitingSlot&) = delete;

private:
    FrontBooks& _books;
    std::string _address;
};

// Bytes of an answer that wait for a slow reader. The whole allocation counts until the
// answer is gone, however much of it has been sent.
class HeldBytes
{
public:
    HeldBytes(FrontBooks& books, std::size_t bytes) : _books(books), _bytes(bytes) { _books.hold(_bytes); }
    ~HeldBytes() { _books.release(_bytes); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

private:
    FrontBooks& _books;
    std::size_t _bytes;
};
