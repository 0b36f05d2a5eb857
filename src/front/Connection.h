#pragma once

#include "ConnectionList.h"
#include "Exchange.h"
#include "RequestReader.h"
#include "StreamOut.h"
#include "WaitingRoom.h"
#include "WakeList.h"

#include <asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class HeldAnswer;
struct FrontContext;

// One accepted connection, from its first byte to its close. A request's header is
// admitted before its body is read; an admitted request is read whole, answered from
// memory and sent. Whatever waits on the client (a header or body still coming, an answer
// taken slowly, a drain before the close, the pause between kept requests) or on an
// event (an answer given later, a stream's next piece) waits on the socket with one
// deadline, holds no thread, and has a place in the waiting room with the bytes it holds.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    using Clock = std::chrono::steady_clock;

    // Served on io's thread, listed in list there for the stop.
    Connection(FrontContext& context, asio::io_context& io, ConnectionList& list, WakeList& wakes,
               asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);
    ~Connection();

    void start();
    // The one way a connection ends; what it holds is given back.
    void close();
    // The stop: a connection between requests closes, a request waiting for an event is
    // answered at once, a stream ends; the rest finish within the grace.
    void stop();

private:
    // Where the connection is; each state that waits has its deadline, and what the
    // deadline's passing does is the state's (see onDeadline).
    enum class State
    {
        Reading,   // a request's header and body; its time from its first byte: 408
        Idle,      // a kept connection between requests; its idle time: the close
        Waiting,   // the handler answers later; the wait's end: the fallback answer
        Streaming, // the answer goes on; silence: a ping; a piece not taken in time: the close
        Sending,   // the client takes an answer; its time: the close
        Lingering, // draining what the client still sends; silence or its end: the close
        Closed
    };
    // A step the connection takes when the socket is ready or an answer is sent.
    using Step = void (Connection::*)();

    void nextRequest();
    // The header's step: bytes until the header is whole, then the gate's decision.
    void readHeader();
    // The body's step: 100 Continue when asked, bytes until the body is whole, then serve.
    void readBody();
    // Feeds what came after the last request, then one read of the socket; false when the
    // connection now waits (to come back to step) or was closed.
    bool receive(Step step);
    void serve();
    void wait();
    void takeAnswer();
    void answerWaiting(std::shared_ptr<const std::string> pBody);
    // The wait's time is up, or the stop came: its fallback, or the close without one.
    void endWait();
    void refuse(int status, const std::string& reason);
    void send(WireAnswer&& answer, Step then);
    void writeRest();
    // What may follow an answer.
    void nextRequestLater();
    void closeOrDrain();
    void linger();
    void drain();
    void startStream();
    void pumpStream();
    void writeStream();
    void endStream();
    // While waiting for an event: a client that leaves is closed at once.
    void watchClient();
    void clientSpoke();
    void onDeadline();

    // Waits for the socket without a thread, then takes step, unless the connection has
    // changed state meanwhile.
    void awaitSocket(asio::socket_base::wait_type what, Step step);
    // Enters a state that waits: a place in the waiting room with the bytes held now and
    // the state's deadline. False when the connection was closed instead.
    bool waitIn(State state, Clock::time_point deadline);
    // Leaves the waiting room and disarms the deadline: the connection is served now.
    void leaveWait();
    void enter(State state);
    // A call of step on this connection's own thread, for other threads to make; nothing
    // once the connection has closed, or left onlyIn when that is given. One post each: the
    // room's close, made anew for every wait, costs one allocation.
    std::function<void()> fromAnyThread(Step step, std::optional<State> onlyIn = std::nullopt);
    // The same for a held answer's wakes, which come in batches (a message to every stream):
    // gathered in the thread's wake list, one post for a batch.
    std::function<void()> wakeFromAnyThread(Step step, State onlyIn);
    static void stepIfStill(const std::weak_ptr<Connection>& weak, Step step, std::optional<State> onlyIn);
    void armDeadline(Clock::time_point at);
    std::size_t heldBytes() const;
    bool headRequest() const;
    HeldAnswer& held() const { return *_exchange->held(); }

    ConnectionList& _list;
    WakeList& _wakes;
    FrontContext& _context;
    asio::ip::tcp::socket _socket;
    asio::steady_timer _timer;
    Clock::time_point _deadline = Clock::time_point::max();
    Clock::time_point _timerAt = Clock::time_point::max(); // when the timer's wait ends
    std::uint64_t _timerTurn = 0;                          // bumped each time it is moved
    State _state = State::Reading;
    // Bumped on each change of state: a socket wait from an earlier one is stale.
    std::uint64_t _turn = 0;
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
    bool _keepAfterWait = false;

    WireAnswer _answer;
    // The last answer's body, emptied, for the next request on a kept connection.
    std::string _room;
    std::size_t _sent = 0;
    bool _sendBlocked = false; // the answer's time runs from its first write that could not go
    Step _then = &Connection::closeOrDrain;

    // A stream's pieces taken from its held answer and not yet written, with their framing.
    StreamOut _streamOut;
    // What the held answer gave at its last take, kept for the next one: a stream's every
    // wake would otherwise allocate a list.
    std::vector<StreamOut::Piece> _taken;
    bool _writeAwaited = false;
    bool _streamEnds = false; // after what is queued

    Clock::time_point _lingerEnd;
    std::size_t _drained = 0;
};
