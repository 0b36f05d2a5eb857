#pragma once

#include "ConnectionList.h"
#include "Exchange.h"
#include "RequestReader.h"
#include "WaitingRoom.h"

#include <asio.hpp>
#include <list>
#include <memory>
#include <optional>

class HeldAnswer;
struct FrontContext;

// One accepted connection, from its first byte to its close. A request's header is
// admitted before its body is read; an admitted request is read whole, answered from
// memory and sent. Whatever waits on the client (a header or body still coming, an answer
// taken slowly, a drain before the close, the pause between kept requests) or on an
// event (an answer given later) waits on the socket with one deadline, holds no thread,
// and has a place in the waiting room with the bytes it holds.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    using Clock = std::chrono::steady_clock;

    // Served on io's thread, listed in list there for the stop.
    Connection(FrontContext& context, asio::io_context& io, ConnectionList& list,
               asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);
    ~Connection();

    void start();
    // The one way a connection ends; what it holds is given back.
    void close();
    // The stop: a connection between requests closes, a request waiting for an event is
    // answered at once; the rest finish within the grace.
    void stopWaiting();

private:
    enum class State
    {
        Request,   // reading a request's header and body
        Idle,      // a kept connection between requests, nothing of the next one yet
        Parked,    // the handler answers later
        Sending,   // the client takes the answer
        Lingering, // draining what the client still sends before the close
        Closed
    };
    // Why the deadline is armed, which says what its passing does.
    enum class Deadline
    {
        None,
        Request, // the request's time from its first byte (a new connection's from the accept)
        Idle,    // a kept connection's idle time
        Event,   // the wait of an answer given later
        Answer,  // the answer's time to be taken
        Linger   // the drain's silence or its end
    };
    // What follows a sent answer.
    enum class After
    {
        ReadBody, // an interim 100 Continue: the body comes next
        NextRequest,
        Close, // unless the client sent more, which is drained first
        Linger
    };

    void nextRequest();
    void readRequest();
    // The header is in: admits the request or answers its refusal; false when refused.
    bool admit();
    void serve();
    void park();
    void answerParked(std::string&& body);
    std::string takeGiven();
    void refuse(int status, const std::string& reason);
    void send(WireAnswer&& answer, After after);
    void writeRest();
    void afterAnswer();
    void linger();
    void drain();
    void onDeadline();

    // Waits for the socket without a thread, then calls step.
    void awaitSocket(asio::socket_base::wait_type what, void (Connection::*step)());
    // Takes a place in the waiting room with the bytes held now and arms the deadline;
    // false when the connection was closed instead.
    bool holdUntil(Deadline why, Clock::time_point at);
    void armDeadline(Deadline why, Clock::time_point at);
    std::size_t heldBytes() const;
    void leaveWaiting() { _pPlace.reset(); }
    bool headRequest() const;
    // The answer the handler gives later; only while parked.
    HeldAnswer& parked() const { return *_exchange->held(); }

    ConnectionList& _list;
    FrontContext& _context;
    asio::ip::tcp::socket _socket;
    asio::steady_timer _timer;
    Clock::time_point _deadline = Clock::time_point::max();
    Deadline _why = Deadline::None;
    State _state = State::Request;
    asio::ip::tcp::endpoint _endpoint;
    Poco::Net::SocketAddress _peer;
    AddressKey _address;

    std::optional<ConnectionList::Entry> _listed;
    std::unique_ptr<WaitingRoom::Place> _pPlace;

    std::optional<Exchange> _exchange;
    std::optional<RequestReader> _reader;
    std::string _pending; // bytes that came after the request being served
    Clock::time_point _pendingSince;
    bool _ended = false; // the client has ended its sending side
    bool _continued = false;
    std::size_t _served = 0;
    Clock::time_point _requestStart;
    Clock::time_point _idleSince;

    bool _keepParked = false;

    WireAnswer _answer;
    std::size_t _sent = 0;
    After _after = After::Close;

    Clock::time_point _lingerEnd;
    std::size_t _drained = 0;
};
