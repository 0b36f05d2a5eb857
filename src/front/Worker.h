#pragma once

#include "ConnectionList.h"
#include "WakeList.h"

#include <asio.hpp>
#include <optional>
#include <thread>
#include <vector>

struct FrontContext;

// One serving thread with its own io_context. It accepts connections and serves each
// one to its end on this thread, so a connection's steps never run at once.
class Worker
{
public:
    explicit Worker(FrontContext& context);

    asio::io_context& io() { return _io; }

    // Accepts on the acceptor and hands each connection to the targets in turn (this
    // worker alone where every worker has an acceptor of its own).
    void listen(asio::ip::tcp::acceptor acceptor, std::vector<Worker*> targets);
    void startThread();
    void join();

    // The stop, in its order: takes in the connections already queued and stops
    // accepting; closes connections between requests and ends the waits of those waiting
    // for an event; at the end of the grace closes every connection and lets the thread end.
    void stopAccepting();
    void endWaits();
    void closeAll();

private:
    void accept();
    void acceptQueued();
    void run();

    FrontContext& _context;
    asio::io_context _io{1};
    std::optional<asio::ip::tcp::acceptor> _acceptor;
    std::vector<Worker*> _targets;
    std::size_t _next = 0;
    asio::ip::tcp::endpoint _peer; // of the accept under way
    asio::steady_timer _retry;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _guard;
    std::thread _thread;
    ConnectionList _connections;
    // Declared after the io_context, so gone first: a run still posted then is destroyed
    // with the io_context, never run.
    WakeList _wakes{_io};
};
