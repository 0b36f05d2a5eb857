#pragma once

#include "common/LaterAnswer.h"

#include <functional>
#include <mutex>
#include <optional>

// The front's side of an answer given later. The handler's holders give it; the
// connection that waits for it is woken through the function it attaches, on its own
// thread, and takes the body.
class ParkedAnswer : public LaterAnswer
{
public:
    ParkedAnswer(std::chrono::milliseconds wait, std::string fallback)
        : _wait(wait), _fallback(std::move(fallback))
    {
    }

    bool give(std::string body) override;
    bool waiting() const override;

    std::chrono::milliseconds wait() const { return _wait; }
    std::size_t heldBytes() const;

    // The connection is ready to be woken; if the answer came already, wake runs at once.
    void attach(std::function<void()> wake);
    // The answer given, once woken.
    std::string takeGiven();
    // The wait is over (its time, or the stop): the fallback, unless an answer came first.
    std::optional<std::string> expire();
    // The connection is gone; holders learn it from waiting().
    void abandon();

private:
    const std::chrono::milliseconds _wait;
    std::string _fallback;
    mutable std::mutex _mutex;
    bool _answered = false;
    bool _abandoned = false;
    std::string _given;
    std::function<void()> _wake;
};
