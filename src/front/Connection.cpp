#include "Connection.h"

#include "FrontContext.h"
#include "HeldAnswer.h"

namespace
{

constexpr std::size_t READ_CHUNK = 16 * 1024;

Poco::Net::SocketAddress toPoco(const asio::ip::tcp::endpoint& endpoint)
{
    return Poco::Net::SocketAddress(endpoint.data(), static_cast<poco_socklen_t>(endpoint.size()));
}

} // namespace

Connection::Connection(FrontContext& context, asio::io_context& io, ConnectionList& list,
                       asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer)
    : _list(list), _context(context), _socket(std::move(socket)), _timer(io), _endpoint(peer)
{
    _context.counters.opened();
}

Connection::~Connection()
{
    leaveWaiting();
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
    _reader.emplace(_context.limits, _exchange->request());
    _continued = false;
    if (_served == 0 || !_pending.empty())
    {
        _state = State::Request;
        // A pipelined request's time runs from the read that brought its first byte.
        if (!_pending.empty())
            _requestStart = _pendingSince;
    }
    else
    {
        _state = State::Idle;
        _idleSince = Clock::now();
    }
    readRequest();
}

void Connection::readRequest()
{
    char buffer[READ_CHUNK];
    for (;;)
    {
        const RequestReader::State reading = _reader->state();
        if (!_pending.empty() &&
            (reading == RequestReader::State::Head || reading == RequestReader::State::Body))
        {
            const std::size_t taken = _reader->feed(_pending.data(), _pending.size());
            _pending.erase(0, taken);
        }
        if (_reader->state() == RequestReader::State::Admitting)
        {
            if (!admit())
                return;
            continue; // what came after the header is the body's
        }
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
            send(continueAnswer(), After::ReadBody);
            return;
        }
        if (_ended)
        {
            _reader->clientEnded();
            if (_reader->state() == RequestReader::State::Head)
            {
                close(); // ended between requests
                return;
            }
            continue;
        }
        asio::error_code error;
        const std::size_t got = _socket.read_some(asio::buffer(buffer), error);
        if (error == asio::error::would_block)
        {
            // Idle has nothing of the next request yet; a request, begun or not, has its time.
            const bool waited =
                _state == State::Idle
                    ? holdUntil(Deadline::Idle, _idleSince + _context.limits.keepIdle)
                    : holdUntil(Deadline::Request, _requestStart + _context.limits.requestTime);
            if (waited)
                awaitSocket(asio::socket_base::wait_read, &Connection::readRequest);
            return;
        }
        if (error == asio::error::eof)
        {
            _ended = true;
            continue;
        }
        if (error)
        {
            close();
            return;
        }
        if (_state == State::Idle)
        {
            _state = State::Request; // a kept connection's next request begins
            _requestStart = Clock::now();
        }
        const std::size_t taken = _reader->feed(buffer, got);
        if (taken < got)
        {
            if (_pending.empty())
                _pendingSince = Clock::now();
            _pending.append(buffer + taken, got - taken);
        }
    }
}

bool Connection::admit()
{
    _exchange->headerParsed();
    WireAnswer refusal;
    if (_context.pGate && !_exchange->decide(*_context.pGate, refusal, _context.handlerFailures))
    {
        // Nothing of the body is kept: what still comes is drained after the answer.
        leaveWaiting();
        _deadline = Clock::time_point::max();
        send(std::move(refusal), After::Linger);
        return false;
    }
    _reader->admit();
    return true;
}

void Connection::serve()
{
    leaveWaiting();
    _deadline = Clock::time_point::max();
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
    const bool keep = _context.keepAlive && !_ended && request.getKeepAlive() &&
                      _served < _context.limits.keepRequests && (!stopping || !_pending.empty());
    request.body() = std::move(_reader->body());
    WireAnswer answer = _exchange->run(*_context.pFactory, keep, _context.handlerFailures);
    if (_exchange->held() && _exchange->held()->streams())
    {
        // Streams are not served yet: the header alone, then the close.
        _exchange->held()->abandon();
        send(std::move(answer), After::Close);
        return;
    }
    if (_exchange->held())
    {
        _keepParked = keep;
        park();
        return;
    }
    send(std::move(answer), keep ? After::NextRequest : After::Close);
}

void Connection::park()
{
    _state = State::Parked;
    if (!holdUntil(Deadline::Event, Clock::now() + parked().wait()))
        return;
    if (_context.stopping.load(std::memory_order_relaxed))
    {
        stopWaiting();
        return;
    }
    // Woken from any thread; the answer is taken on this connection's own.
    std::weak_ptr<Connection> weak = shared_from_this();
    auto executor = _socket.get_executor();
    parked().attach(
        [weak, executor]
        {
            asio::post(executor,
                       [weak]
                       {
                           const auto self = weak.lock();
                           if (self && self->_state == State::Parked)
                               self->answerParked(self->takeGiven());
                       });
        });
}

std::string Connection::takeGiven()
{
    std::deque<HeldAnswer::Piece> given = parked().take();
    return given.empty() ? std::string() : std::string(*given.front());
}

void Connection::answerParked(std::string&& body)
{
    leaveWaiting();
    _deadline = Clock::time_point::max();
    const bool keep = _keepParked && !_context.stopping.load(std::memory_order_relaxed);
    send(_exchange->complete(std::move(body), keep), keep ? After::NextRequest : After::Close);
}

void Connection::stopWaiting()
{
    if ((_state == State::Idle || (_state == State::Request && !_reader->started())) && _pending.empty())
    {
        close();
        return;
    }
    if (_state == State::Parked)
    {
        if (std::optional<std::string> fallback = parked().expire())
            answerParked(std::move(*fallback));
    }
}

void Connection::refuse(int status, const std::string& reason)
{
    // The client may still be sending what was not read: drain it after the answer, so
    // that closing does not reset the connection before the answer is read.
    leaveWaiting();
    _deadline = Clock::time_point::max();
    send(plainAnswer(status, reason, false, headRequest()), After::Linger);
}

void Connection::send(WireAnswer&& answer, After after)
{
    _context.counters.countAnswer(answer.status);
    _answer = std::move(answer);
    _sent = 0;
    _after = after;
    _state = State::Sending;
    writeRest();
}

void Connection::writeRest()
{
    const std::size_t headSize = _answer.head.size();
    const std::string_view body = _answer.bodyView();
    const std::size_t total = headSize + body.size();
    while (_sent < total)
    {
        std::array<asio::const_buffer, 2> buffers;
        if (_sent < headSize)
        {
            buffers[0] = asio::buffer(_answer.head.data() + _sent, headSize - _sent);
            buffers[1] = asio::buffer(body.data(), body.size());
        }
        else
        {
            buffers[0] = asio::buffer(body.data() + (_sent - headSize), total - _sent);
            buffers[1] = asio::const_buffer();
        }
        asio::error_code error;
        const std::size_t wrote = _socket.write_some(buffers, error);
        if (error == asio::error::would_block)
        {
            if (_why != Deadline::Answer)
            {
                // The client reads slowly: the answer waits here, counted as it is held.
                if (!holdUntil(Deadline::Answer, Clock::now() + _context.limits.answerTime))
                    return;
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
    _answer = WireAnswer();
    leaveWaiting();
    _why = Deadline::None;
    _deadline = Clock::time_point::max();
    afterAnswer();
}

void Connection::afterAnswer()
{
    switch (_after)
    {
    case After::ReadBody:
        _state = State::Request;
        readRequest();
        return;
    case After::Linger:
        linger();
        return;
    case After::Close:
        if (_pending.empty())
            close();
        else
            linger();
        return;
    case After::NextRequest:
        // Through the io_context rather than by a call: a client that pipelines thousands
        // of requests must not take the stack one level deeper with each.
        asio::post(_socket.get_executor(),
                   [self = shared_from_this()]
                   {
                       if (self->_state != State::Closed)
                           self->nextRequest();
                   });
        return;
    }
}

void Connection::linger()
{
    _state = State::Lingering;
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
    if (holdUntil(Deadline::Linger, std::min(_lingerEnd, Clock::now() + _context.limits.lingerSilence)))
        awaitSocket(asio::socket_base::wait_read, &Connection::drain);
}

void Connection::drain()
{
    // A bounded turn at a time, so that a client flooding bodies cannot keep its thread.
    constexpr std::size_t TURN = 256 * 1024;
    char buffer[64 * 1024];
    for (std::size_t turn = 0;;)
    {
        if (turn >= TURN)
        {
            if (holdUntil(Deadline::Linger,
                          std::min(_lingerEnd, Clock::now() + _context.limits.lingerSilence)))
                awaitSocket(asio::socket_base::wait_read, &Connection::drain);
            return;
        }
        asio::error_code error;
        const std::size_t got = _socket.read_some(asio::buffer(buffer), error);
        if (error == asio::error::would_block)
        {
            if (holdUntil(Deadline::Linger,
                          std::min(_lingerEnd, Clock::now() + _context.limits.lingerSilence)))
                awaitSocket(asio::socket_base::wait_read, &Connection::drain);
            return;
        }
        _drained += got;
        turn += got;
        if (error || _drained > _context.limits.lingerBytes)
        {
            close();
            return;
        }
    }
}

void Connection::onDeadline()
{
    switch (_why)
    {
    case Deadline::Request:
        if (_reader && _reader->started())
        {
            send(plainAnswer(408,
                             "The request did not arrive within " +
                                 std::to_string(_context.limits.requestTime.count() / 1000) + " s",
                             false, headRequest()),
                 After::Linger);
            return;
        }
        break;
    case Deadline::Event:
        if (std::optional<std::string> fallback = parked().expire())
            answerParked(std::move(*fallback));
        // Otherwise the answer came first and is on its way.
        return;
    default:
        break;
    }
    close();
}

void Connection::awaitSocket(asio::socket_base::wait_type what, void (Connection::*step)())
{
    _socket.async_wait(what,
                       [self = shared_from_this(), step, state = _state](const asio::error_code& error)
                       {
                           // A wait begun in a state the connection has left since (a deadline
                           // answered the request, say) has nothing more to do.
                           if (self->_state != state)
                               return;
                           if (error)
                           {
                               self->close();
                               return;
                           }
                           ((*self).*step)();
                       });
}

bool Connection::holdUntil(Deadline why, Clock::time_point at)
{
    if (!_pPlace)
    {
        std::weak_ptr<Connection> weak = shared_from_this();
        auto executor = _socket.get_executor();
        // The room may close this connection from any thread: the close runs on its own.
        _pPlace = _context.room.enter(_address,
                                      [weak, executor]
                                      {
                                          asio::post(executor,
                                                     [weak]
                                                     {
                                                         if (const auto self = weak.lock())
                                                             self->close();
                                                     });
                                      });
    }
    if (!_pPlace || !_pPlace->hold(heldBytes()))
    {
        close();
        return false;
    }
    armDeadline(why, at);
    return true;
}

void Connection::armDeadline(Deadline why, Clock::time_point at)
{
    _why = why;
    if (at == _deadline)
        return;
    _deadline = at;
    _timer.expires_at(at);
    _timer.async_wait(
        [self = shared_from_this()](const asio::error_code& error)
        {
            // A deadline moved or cancelled since this wait began is not this one.
            if (error || self->_state == State::Closed || Clock::now() < self->_deadline)
                return;
            self->_deadline = Clock::time_point::max();
            self->onDeadline();
        });
}

std::size_t Connection::heldBytes() const
{
    std::size_t bytes = sizeof(Connection) + _pending.capacity() + _answer.heldBytes();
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
    _state = State::Closed;
    leaveWaiting();
    if (_exchange && _exchange->held())
        _exchange->held()->abandon();
    _answer = WireAnswer();
    _timer.cancel();
    asio::error_code error;
    _socket.close(error);
    if (error)
        _context.socketFailures.say("cannot close a connection: " + error.message());
}
