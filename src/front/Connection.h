#pragma once

#include "Exchange.h"
#include "FrontBooks.h"
#include "RequestReader.h"

#include <asio.hpp>
#include <list>
#include <memory>
#include <optional>

class Worker;
struct FrontContext;

// One accepted connection, from its first byte to its close. A request is read whole,
// answered from memory and sent; whatever waits on the client (a header or body still
// coming, an answer taken slowly, an unread body drained before the close, the pause
// between kept requests) waits on the socket with one deadline, and holds no thread.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    using Clock = std::chrono::steady_clock;

    Connection(Worker& worker, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);
    ~Connection();

    void start();
    // The one way a connection ends; what it holds is given back.
    void close();
    // Between kept requests, with nothing of the next one yet.
    bool idle() const { return _state == State::Request && !_pReader->started(); }
    const std::string& addressKey() const { return _addressKey; }

private:
    enum class State
    {
        Request,   // reading the header and body
        Sending,   // the client takes the answer
        Lingering, // draining what the client still sends before the close
        Closed
    };

    void nextRequest();
    void readRequest();
    void serve();
    void refuse(int status, const std::string& reason);
    void send(WireAnswer&& answer, bool keep, bool lingerAfter);
    void writeRest();
    void afterAnswer();
    void linger();
    void drain();
    void onDeadline();

    // Waits for the socket without a thread, then calls step.
    void waitFor(asio::socket_base::wait_type what, void (Connection::*step)());
    void armDeadline(Clock::time_point at);
    // Counts the connection among those waiting on their clients; false when it may not wait.
    bool enterWaiting();
    void leaveWaiting();

    Worker& _worker;
    FrontContext& _context;
    asio::ip::tcp::socket _socket;
    asio::steady_timer _timer;
    Clock::time_point _deadline = Clock::time_point::max();
    State _state = State::Request;
    asio::ip::tcp::endpoint _endpoint;
    Poco::Net::SocketAddress _peer;
    std::string _addressKey; // the peer's raw address bytes

    std::optional<std::list<Connection*>::iterator> _registered;
    std::optional<std::list<Connection*>::iterator> _waitingAt;
    std::optional<WaitingSlot> _slot;

    std::unique_ptr<Exchange> _pExchange;
    std::unique_ptr<RequestReader> _pReader;
    std::string _pending; // bytes that came after the request being served
    bool _ended = false;  // the client has ended its sending side
    bool _continued = false;
    std::size_t _served = 0;
    Clock::time_point _requestStart;

    WireAnswer _answer;
    std::size_t _sent = 0;
    bool _keep = false;
    bool _lingerAfter = false;
    std::unique_ptr<HeldBytes> _pHeld;

    Clock::time_point _lingerEnd;
    std::size_t _drained = 0;
};
