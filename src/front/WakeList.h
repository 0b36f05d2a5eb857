#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Steps other threads ask of one serving thread's connections when their held answers
// move (a stream's next pieces, a waiting answer given), run on that thread in the order
// asked. A message to every stream a thread serves then costs it one post, not one each.
class WakeList
{
public:
    // Made once per connection and wait, so that asking for it allocates nothing.
    using Step = std::shared_ptr<const std::function<void()>>;

    explicit WakeList(asio::io_context& io) : _io(io) {}
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;

    // From any thread.
    void add(Step step);

private:
    // On the serving thread: every step asked so far.
    void run();

    asio::io_context& _io;
    std::mutex _mutex;
    std::vector<Step> _due;
    bool _posted = false;       // a run is on its way and takes what is added meanwhile
    std::vector<Step> _running; // the serving thread's own, kept for its room
};
