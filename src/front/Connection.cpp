#include "Connection.h"

#include "FrontContext.h"
#include "HeldAnswer.h"

#include <Poco/Ascii.h>
#include <Poco/String.h>
#include <cstdio>
#include <string_view>
#include <utility>

namespace
{

constexpr std::size_t READ_CHUNK = 16 * 1024;

Poco::Net::SocketAddress toPoco(const asio::ip::tcp::endpoint& endpoint)
{
    return Poco::Net::SocketAddress(endpoint.data(), static_cast<poco_socklen_t>(endpoint.size()));
}

// One option of a Connection field, its blanks trimmed, against a lower-case name.
bool isOption(std::string_view option, std::string_view name)
{
    while (!option.empty() && (option.front() == ' ' || option.front() == '\t'))
        option.remove_prefix(1);
    while (!option.empty() && (option.back() == ' ' || option.back() == '\t'))
        option.remove_suffix(1);
    if (option.size() != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        if (Poco::Ascii::toLower(option[i]) != name[i])
            return false;
    }
    return true;
}

// Whether the client asks to keep the connection. Connection is a list of options
// ("TE, close" from some libraries), in one field or several: close anywhere closes, and
// HTTP/1.0 keeps only with keep-alive. The library's own test takes any value but exactly
// "close" for keep-alive. Read in place: kept bots send the field with every request.
bool asksToKeep(const Poco::Net::HTTPRequest& request)
{
    bool keepAlive = false;
    for (const auto& [name, value] : request)
    {
        if (Poco::icompare(name, "Connection") != 0)
            continue;
        std::string_view rest(value);
        while (!rest.empty())
        {
            const std::size_t comma = rest.find(',');
            const std::string_view option = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (isOption(option, "close"))
                return false;
            keepAlive = keepAlive || isOption(option, "keep-alive");
        }
    }
    return keepAlive || request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1;
}

} // namespace

Connection::Connection(FrontContext& context, asio::io_context& io, ConnectionList& list, WakeList& wakes,
                       asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer)
    : _list(list), _wakes(wakes), _context(context), _socket(std::move(socket)), _timer(io), _endpoint(peer)
{
    _context.counters.opened();
}

Connection::~Connection()
{
    _pPlace.reset();
    _context.counters.closed();
}

// A connection's life: requests are read, admitted and answered one after another until
// the answer that closes it; a refused request lingers before the close.
void Connection::start()
{
    _listed.emplace(_list, this);
    asio::error_code error;
    _socket.non_blocking(true, error);
    if (!error && _context.keepAlive)
        _socket.set_option(asio::ip::tcp::no_delay(true), error);
    if (error)
    {
        _context.socketFailures.say("cannot set up a connection: " + error.message());
        close();
        return;
    }
    _peer = toPoco(_endpoint);
    _address = AddressKey::of(_endpoint.address());
    _requestStart = Clock::now();
    nextRequest();
}

void Connection::nextRequest()
{
    // In place: a kept connection allocates neither anew for each request.
    _reader.reset();
    _exchange.emplace(_peer, _context.local, *_context.pParams);
    _exchange->giveRoom(std::move(_room));
    _reader.emplace(_context.limits, _exchange->request());
    _continued = false;
    if (_served == 0 || !_pending.empty())
    {
        enter(State::Reading);
        // A pipelined request's time runs from the read that brought its first byte.
        if (!_pending.empty())
            _requestStart = _pendingSince;
    }
    else
    {
        enter(State::Idle);
        _idleSince = Clock::now();
    }
    readHeader();
}

void Connection::readHeader()
{
    for (;;)
    {
        switch (_reader->state())
        {
        case RequestReader::State::Admitting:
            _exchange->headerParsed();
            {
                WireAnswer refusal;
                if (_context.pGate && !_exchange->decide(*_context.pGate, refusal, _context.handlerFailures))
                {
                    // Nothing of the body is kept: what still comes is drained after the answer.
                    leaveWait();
                    send(std::move(refusal), &Connection::linger);
                    return;
                }
            }
            _reader->admit();
            readBody(); // what came after the header is the body's
            return;
        case RequestReader::State::Refused:
            refuse(_reader->status(), _reader->reason());
            return;
        case RequestReader::State::Head:
            if (_ended && !_reader->started() && _pending.empty())
            {
                close(); // ended between requests
                return;
            }
            break;
        default:
            readBody();
            return;
        }
        if (!receive(&Connection::readHeader))
            return;
    }
}

void Connection::readBody()
{
    for (;;)
    {
        switch (_reader->state())
        {
        case RequestReader::State::Done:
            serve();
            return;
        case RequestReader::State::Refused:
            refuse(_reader->status(), _reader->reason());
            return;
        default:
            break;
        }
        if (_reader->awaitsContinue() && !_continued)
        {
            // Only for an admitted body within the limit; a refusal would have come instead.
            _continued = true;
            send(continueAnswer(), &Connection::readBody);
            return;
        }
        if (!receive(&Connection::readBody))
            return;
    }
}

bool Connection::receive(Step step)
{
    if (!_pending.empty())
    {
        const std::size_t taken = _reader->feed(_pending.data(), _pending.size());
        _pending.erase(0, taken);
        if (taken > 0)
            return true;
    }
    if (_ended)
    {
        _reader->clientEnded();
        return true;
    }
    char buffer[READ_CHUNK];
    asio::error_code error;
    const std::size_t got = _socket.read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block)
    {
        // Idle has nothing of the next request yet; a request, begun or not, has its time.
        const bool waits = _state == State::Idle
                               ? waitIn(State::Idle, _idleSince + _context.limits.keepIdle)
                               : waitIn(State::Reading, _requestStart + _context.limits.requestTime);
        if (waits)
            awaitSocket(asio::socket_base::wait_read, step);
        return false;
    }
    if (error == asio::error::eof)
    {
        _ended = true;
        return true;
    }
    if (error)
    {
        close();
        return false;
    }
    if (_state == State::Idle)
    {
        enter(State::Reading); // a kept connection's next request begins
        _requestStart = Clock::now();
    }
    const std::size_t taken = _reader->feed(buffer, got);
    if (taken < got)
    {
        if (_pending.empty())
            _pendingSince = Clock::now();
        _pending.append(buffer + taken, got - taken);
    }
    return true;
}

void Connection::serve()
{
    leaveWait();
    ++_served;
    BufferedRequest& request = _exchange->request();
    // During the stop only requests that have reached the server are answered: the
    // connection stays while pipelined bytes wait.
    const bool stopping = _context.stopping.load(std::memory_order_relaxed);
    if (stopping && _pending.empty() && !_ended)
    {
        // Requests the client sent before the stop may still wait in the socket.
        char buffer[READ_CHUNK];
        asio::error_code error;
        const std::size_t got = _socket.read_some(asio::buffer(buffer), error);
        if (!error && got > 0)
        {
            _pendingSince = Clock::now();
            _pending.assign(buffer, got);
        }
    }
    const bool keep = _context.keepAlive && !_ended && asksToKeep(request) &&
                      _served < _context.limits.keepRequests && (!stopping || !_pending.empty());
    request.body() = std::move(_reader->body());
    WireAnswer answer = _exchange->run(*_context.pFactory, keep, _context.handlerFailures);
    if (!_exchange->held())
    {
        send(std::move(answer), keep ? &Connection::nextRequestLater : &Connection::closeOrDrain);
        return;
    }
    if (held().streams())
    {
        send(std::move(answer), &Connection::startStream);
        return;
    }
    _keepAfterWait = keep;
    wait();
}

// An answer given later: the connection waits without a thread until it comes.
void Connection::wait()
{
    if (!waitIn(State::Waiting, Clock::now() + held().wait()))
        return;
    if (_context.stopping.load(std::memory_order_relaxed))
    {
        stop();
        return;
    }
    // Woken from any thread; the answer is taken on this connection's own.
    held().attach(wakeFromAnyThread(&Connection::takeAnswer, State::Waiting));
    watchClient();
}

void Connection::takeAnswer()
{
    held().take(_taken);
    HeldAnswer::Piece pBody =
        _taken.empty() ? std::make_shared<const std::string>() : std::move(_taken.front());
    _taken.clear();
    answerWaiting(std::move(pBody));
}

void Connection::answerWaiting(HeldAnswer::Piece pBody)
{
    leaveWait();
    const bool keep = _keepAfterWait && !_context.stopping.load(std::memory_order_relaxed);
    send(_exchange->complete(std::move(pBody), keep),
         keep ? &Connection::nextRequestLater : &Connection::closeOrDrain);
}

void Connection::endWait()
{
    std::optional<std::string> fallback;
    // Not expired: the answer came first and is on its way.
    if (!held().expire(fallback))
        return;
    if (fallback)
        answerWaiting(std::make_shared<const std::string>(std::move(*fallback)));
    else
        close();
}

void Connection::stop()
{
    switch (_state)
    {
    case State::Idle:
    case State::Reading:
        if (_pending.empty() && (_state == State::Idle || !_reader->started()))
            close();
        return;
    case State::Waiting:
        endWait();
        return;
    case State::Streaming:
        endStream();
        return;
    default:
        return;
    }
}

void Connection::refuse(int status, const std::string& reason)
{
    // The client may still be sending what was not read: drain it after the answer, so
    // that closing does not reset the connection before the answer is read.
    leaveWait();
    send(plainAnswer(status, reason, false, headRequest()), &Connection::linger);
}

void Connection::send(WireAnswer&& answer, Step then)
{
    _context.counters.countAnswer(answer.status);
    _answer = std::move(answer);
    _sent = 0;
    _sendBlocked = false;
    _then = then;
    enter(State::Sending);
    writeRest();
}

void Connection::writeRest()
{
    const std::size_t headSize = _answer.head.size();
    const std::string_view body = _answer.bodyView();
    const std::size_t total = headSize + body.size();
    const std::size_t turnEnd = _sent + _context.limits.writeTurnBytes;
    while (_sent < total)
    {
        if (_sent >= turnEnd)
        {
            // The others on this thread get their turn; the rest follows theirs.
            asio::post(_socket.get_executor(),
                       [self = shared_from_this(), turn = _turn]
                       {
                           if (self->_turn == turn && self->_state == State::Sending)
                               self->writeRest();
                       });
            return;
        }
        // One call copies as much as the socket takes (megabytes on loopback): a turn's worth.
        const std::size_t end = std::min(total, turnEnd);
        std::array<asio::const_buffer, 2> buffers;
        if (_sent < headSize)
        {
            buffers[0] = asio::buffer(_answer.head.data() + _sent, std::min(headSize, end) - _sent);
            buffers[1] = asio::buffer(body.data(), end > headSize ? end - headSize : 0);
        }
        else
        {
            buffers[0] = asio::buffer(body.data() + (_sent - headSize), end - _sent);
            buffers[1] = asio::const_buffer();
        }
        asio::error_code error;
        const std::size_t wrote = _socket.write_some(buffers, error);
        if (error == asio::error::would_block)
        {
            // The client reads slowly: the answer waits here, counted as it is held, with
            // its time from the first write that could not go.
            if (!_sendBlocked)
            {
                if (!waitIn(State::Sending, Clock::now() + _context.limits.answerTime))
                    return;
                _sendBlocked = true;
            }
            awaitSocket(asio::socket_base::wait_write, &Connection::writeRest);
            return;
        }
        if (error)
        {
            close();
            return;
        }
        _sent += wrote;
    }
    if (_answer.body.capacity() <= _context.limits.keptAnswerRoom)
        _room = std::move(_answer.body);
    // Moved out, not assigned over: assigning an empty string keeps the old one's buffer,
    // and every idle kept connection held its last answer.
    std::exchange(_answer, WireAnswer());
    leaveWait();
    (this->*_then)();
}

void Connection::nextRequestLater()
{
    // Through the io_context rather than by a call: a client that pipelines thousands of
    // requests must not take the stack one level deeper with each.
    asio::post(_socket.get_executor(),
               [self = shared_from_this()]
               {
                   if (self->_state != State::Closed)
                       self->nextRequest();
               });
}

void Connection::closeOrDrain()
{
    if (_pending.empty())
        close();
    else
        linger();
}

void Connection::linger()
{
    _pending.clear();
    _pending.shrink_to_fit();
    // Nothing of the request is needed to drain: its parsed header goes now.
    _reader.reset();
    _exchange.reset();
    if (_ended)
    {
        close();
        return;
    }
    asio::error_code error;
    _socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    if (error)
    {
        close();
        return;
    }
    _lingerEnd = Clock::now() + _context.limits.lingerTime;
    // Through the reactor, like every later turn: draining waits behind bots' requests.
    if (waitIn(State::Lingering, std::min(_lingerEnd, Clock::now() + _context.limits.lingerSilence)))
        awaitSocket(asio::socket_base::wait_read, &Connection::drain);
}

void Connection::drain()
{
    // A bounded turn at a time, so that a client flooding bodies cannot keep its thread.
    constexpr std::size_t TURN = 256 * 1024;
    char buffer[64 * 1024];
    for (std::size_t turn = 0; turn < TURN;)
    {
        asio::error_code error;
        const std::size_t got = _socket.read_some(asio::buffer(buffer), error);
        if (error == asio::error::would_block)
            break;
        _drained += got;
        turn += got;
        if (error || _drained > _context.limits.lingerBytes)
        {
            close();
            return;
        }
    }
    if (waitIn(State::Lingering, std::min(_lingerEnd, Clock::now() + _context.limits.lingerSilence)))
        awaitSocket(asio::socket_base::wait_read, &Connection::drain);
}

// The header has gone; the stream's pieces follow as they are pushed, until the client
// leaves, the queue overflows or the server stops.
void Connection::startStream()
{
    _streamOut = StreamOut(_exchange->streamChunked());
    if (headRequest() || !held().open())
    {
        closeOrDrain();
        return;
    }
    asio::error_code error;
    _socket.set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(_context.limits.streamSendBuffer)), error);
    if (error)
        _context.socketFailures.say("cannot bound a stream's socket buffer: " + error.message());
    if (!waitIn(State::Streaming, Clock::now() + held().options().pingEvery))
        return;
    if (_context.stopping.load(std::memory_order_relaxed))
    {
        endStream();
        return;
    }
    held().attach(wakeFromAnyThread(&Connection::pumpStream, State::Streaming));
    watchClient();
}

void Connection::pumpStream()
{
    while (_state == State::Streaming)
    {
        if (_writeAwaited && held().overflowed())
        {
            // The client reads too slowly to be told; the descriptor goes back now.
            close();
            return;
        }
        if (_writeAwaited || !_streamOut.empty())
            return;
        held().take(_taken);
        for (HeldAnswer::Piece& piece : _taken)
            _streamOut.add(std::move(piece));
        _taken.clear();
        if (held().overflowed())
        {
            _streamOut.addText(held().options().overflow);
            _streamEnds = true;
        }
        if (_streamOut.empty())
            return;
        writeStream();
    }
}

void Connection::writeStream()
{
    _writeAwaited = false;
    while (!_streamOut.empty())
    {
        asio::error_code error;
        _streamOut.writeTo(_socket, error);
        if (error == asio::error::would_block)
        {
            // The client takes nothing: the stream is closed once the answer's time passes.
            if (waitIn(State::Streaming, Clock::now() + _context.limits.answerTime))
            {
                _writeAwaited = true;
                awaitSocket(asio::socket_base::wait_write, &Connection::writeStream);
            }
            return;
        }
        if (error)
        {
            close();
            return;
        }
    }
    held().written(_streamOut.payload());
    _streamOut.clear();
    if (_streamEnds)
    {
        endStream();
        return;
    }
    if (waitIn(State::Streaming, Clock::now() + held().options().pingEvery))
        pumpStream();
}

void Connection::endStream()
{
    // A last chunk, if it can go at once: the client learns the stream ended whole.
    if (_streamOut.chunked() && !_writeAwaited && _streamOut.empty())
    {
        static const char LAST[] = "0\r\n\r\n";
        asio::error_code error;
        _socket.write_some(asio::buffer(LAST, sizeof(LAST) - 1), error);
    }
    close();
}

void Connection::watchClient()
{
    // A client that has ended its side already still takes its answer.
    if (!_ended)
        awaitSocket(asio::socket_base::wait_read, &Connection::clientSpoke);
}

void Connection::clientSpoke()
{
    char buffer[READ_CHUNK];
    asio::error_code error;
    const std::size_t got = _socket.read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block)
    {
        watchClient();
        return;
    }
    if (error || got == 0)
    {
        close(); // gone: its place and its wait are given back now
        return;
    }
    if (_state == State::Streaming)
    {
        // A stream's client has nothing to send; what it sends anyway is dropped, up to a bound.
        _drained += got;
        if (_drained > _context.limits.lingerBytes)
            close();
        else
            watchClient();
        return;
    }
    // A request sent behind the waiting one: kept for after the answer; past a few reads'
    // worth it stays in the socket and the client is no longer watched.
    if (_pending.empty())
        _pendingSince = Clock::now();
    _pending.append(buffer, got);
    if (_pending.size() < 4 * READ_CHUNK && waitIn(State::Waiting, _deadline))
        watchClient();
}

void Connection::onDeadline()
{
    switch (_state)
    {
    case State::Reading:
        if (_reader && _reader->started())
        {
            send(plainAnswer(408,
                             "The request did not arrive within " +
                                 std::to_string(_context.limits.requestTime.count() / 1000) + " s",
                             false, headRequest()),
                 &Connection::linger);
            return;
        }
        break;
    case State::Waiting:
        endWait();
        return;
    case State::Streaming:
        if (!_writeAwaited)
        {
            // Silence: a ping keeps proxies from closing the stream.
            _streamOut.addText(held().options().ping);
            if (!_streamOut.empty())
            {
                writeStream();
                return;
            }
            if (waitIn(State::Streaming, Clock::now() + held().options().pingEvery))
                return;
        }
        break;
    default:
        break;
    }
    close();
}

void Connection::awaitSocket(asio::socket_base::wait_type what, Step step)
{
    _socket.async_wait(what,
                       [self = shared_from_this(), step, turn = _turn](const asio::error_code& error)
                       {
                           // A wait begun in a state the connection has left since (a deadline
                           // answered the request, say) has nothing more to do.
                           if (self->_turn != turn || self->_state == State::Closed)
                               return;
                           if (error)
                           {
                               self->close();
                               return;
                           }
                           ((*self).*step)();
                       });
}

void Connection::stepIfStill(const std::weak_ptr<Connection>& weak, Step step, std::optional<State> onlyIn)
{
    const auto self = weak.lock();
    if (self && self->_state != State::Closed && (!onlyIn || self->_state == *onlyIn))
        ((*self).*step)();
}

std::function<void()> Connection::fromAnyThread(Step step, std::optional<State> onlyIn)
{
    std::weak_ptr<Connection> weak = shared_from_this();
    auto executor = _socket.get_executor();
    return [weak, executor, step, onlyIn]
    { asio::post(executor, [weak, step, onlyIn] { stepIfStill(weak, step, onlyIn); }); };
}

std::function<void()> Connection::wakeFromAnyThread(Step step, State onlyIn)
{
    std::weak_ptr<Connection> weak = shared_from_this();
    auto pStep = std::make_shared<const std::function<void()>>([weak, step, onlyIn]
                                                               { stepIfStill(weak, step, onlyIn); });
    WakeList& wakes = _wakes;
    return [&wakes, pStep] { wakes.add(pStep); };
}

void Connection::enter(State state)
{
    if (state != _state)
    {
        _state = state;
        ++_turn;
    }
}

bool Connection::waitIn(State state, Clock::time_point deadline)
{
    enter(state);
    if (!_pPlace)
    {
        // The room may close this connection from any thread: the close runs on its own.
        _pPlace = _context.room.enter(_address, fromAnyThread(&Connection::close));
    }
    if (!_pPlace || !_pPlace->hold(heldBytes()))
    {
        close();
        return false;
    }
    armDeadline(deadline);
    return true;
}

void Connection::leaveWait()
{
    _pPlace.reset();
    _deadline = Clock::time_point::max();
}

void Connection::armDeadline(Clock::time_point at)
{
    _deadline = at;
    // The timer only ever moves earlier. A later deadline is taken up when the timer fires:
    // a kept connection's every request and a stream's every piece would otherwise cancel
    // one wait and start another.
    if (at >= _timerAt)
        return;
    _timerAt = at;
    _timer.expires_at(at);
    _timer.async_wait(
        [self = shared_from_this(), turn = ++_timerTurn](const asio::error_code& error)
        {
            // A wait the timer was moved from since is not this one.
            if (error || self->_timerTurn != turn)
                return;
            self->_timerAt = Clock::time_point::max();
            if (self->_state == State::Closed || self->_deadline == Clock::time_point::max())
                return;
            if (Clock::now() < self->_deadline)
            {
                self->armDeadline(self->_deadline);
                return;
            }
            self->_deadline = Clock::time_point::max();
            self->onDeadline();
        });
}

std::size_t Connection::heldBytes() const
{
    std::size_t bytes = sizeof(Connection) + _pending.capacity() + _answer.heldBytes() + _room.capacity() +
                        _streamOut.heldBytes() + _taken.capacity() * sizeof(StreamOut::Piece);
    if (_reader)
        bytes += sizeof(RequestReader) + _reader->heldBytes();
    if (_exchange)
        bytes += _exchange->heldBytes();
    return bytes;
}

bool Connection::headRequest() const
{
    return _reader && _reader->state() != RequestReader::State::Head && _exchange->isHead();
}

void Connection::close()
{
    if (_state == State::Closed)
        return;
    enter(State::Closed);
    if (_exchange && _exchange->held())
    {
        // Counted before the place goes, so that whoever sees it gone sees the count.
        if (_exchange->held()->streams() && _exchange->held()->endedForQueue())
            _context.counters.streamOverflowed();
        _exchange->held()->abandon();
    }
    _pPlace.reset();
    std::exchange(_answer, WireAnswer());
    std::string().swap(_room);
    std::vector<StreamOut::Piece>().swap(_taken);
    _timer.cancel();
    asio::error_code error;
    _socket.close(error);
    if (error)
        _context.socketFailures.say("cannot close a connection: " + error.message());
}
