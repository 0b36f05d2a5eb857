#include "Connection.h"

#include "FrontContext.h"
#include "Worker.h"

namespace
{

constexpr std::size_t READ_CHUNK = 16 * 1024;

Poco::Net::SocketAddress toPoco(const asio::ip::tcp::endpoint& endpoint)
{
    return Poco::Net::SocketAddress(endpoint.data(), static_cast<poco_socklen_t>(endpoint.size()));
}

std::string rawAddress(const asio::ip::address& address)
{
    if (address.is_v4())
    {
        const auto bytes = address.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = address.to_v6().to_bytes();
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

Connection::Connection(Worker& worker, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer)
    : _worker(worker), _context(worker.context()), _socket(std::move(socket)), _timer(worker.io()),
      _endpoint(peer)
{
    _context.books.opened();
}

Connection::~Connection()
{
    leaveWaiting();
    if (_registered)
        _worker.delist(*_registered);
    _context.books.closed();
}

// A connection's life: requests are read and answered one after another until the
// answer that closes it; a refused request lingers before the close.
void Connection::start()
{
    _registered = _worker.enlist(this);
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
    _addressKey = rawAddress(_endpoint.address());
    _requestStart = Clock::now();
    nextRequest();
}

void Connection::nextRequest()
{
    _pExchange = std::make_unique<Exchange>(_peer, _context.local, *_context.pParams);
    _pReader = std::make_unique<RequestReader>(_context.limits, _pExchange->request());
    _continued = false;
    _state = State::Request;
    readRequest();
}

void Connection::readRequest()
{
    if (!_pending.empty())
    {
        const std::size_t taken = _pReader->feed(_pending.data(), _pending.size());
        _pending.erase(0, taken);
    }
    char buffer[READ_CHUNK];
    for (;;)
    {
        switch (_pReader->state())
        {
        case RequestReader::State::Done:
            serve();
            return;
        case RequestReader::State::Refused:
            refuse(_pReader->status(), _pReader->reason());
            return;
        default:
            break;
        }
        if (_pReader->awaitsContinue() && !_continued)
        {
            // Only for a body that will be read; a refusal would have come instead.
            _continued = true;
            asio::error_code ignored;
            asio::write(_socket, asio::buffer(CONTINUE_LINE), ignored);
        }
        if (_ended)
        {
            _pReader->finish();
            if (_pReader->state() == RequestReader::State::Head)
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
            if (!enterWaiting())
                return;
            // A request has its time from its first byte (a new connection's from the
            // accept); a kept connection between requests has its idle time.
            if (_pReader->started())
                armDeadline(_requestStart + _context.limits.requestTime);
            else if (_deadline == Clock::time_point::max())
                armDeadline(Clock::now() +
                            (_served == 0 ? _context.limits.requestTime : _context.limits.keepIdle));
            waitFor(asio::socket_base::wait_read, &Connection::readRequest);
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
        if (!_pReader->started() && _served > 0)
            _requestStart = Clock::now(); // a kept connection's next request begins
        const std::size_t taken = _pReader->feed(buffer, got);
        _pending.append(buffer + taken, got - taken);
    }
}

void Connection::serve()
{
    leaveWaiting();
    _deadline = Clock::time_point::max();
    ++_served;
    BufferedRequest& request = _pExchange->request();
    const bool keep = _context.keepAlive && !_context.stopping.load(std::memory_order_relaxed) && !_ended &&
                      request.getKeepAlive() && _served < _context.limits.keepRequests;
    if (!_context.books.answersFit())
    {
        send(brief(503, "Too many answers waiting for slow readers; try again shortly", keep), keep, false);
        return;
    }
    request.body() = std::move(_pReader->body());
    send(_pExchange->run(*_context.pFactory, keep, _context.handlerFailures), keep, false);
}

void Connection::refuse(int status, const std::string& reason)
{
    // The client may still be sending what was not read: drain it after the answer, so
    // that closing does not reset the connection before the answer is read.
    send(brief(status, reason), false, true);
}

void Connection::send(WireAnswer&& answer, bool keep, bool lingerAfter)
{
    _context.books.countAnswer(answer.status);
    _answer = std::move(answer);
    _sent = 0;
    _keep = keep;
    _lingerAfter = lingerAfter;
    _state = State::Sending;
    writeRest();
}

void Connection::writeRest()
{
    const std::size_t headSize = _answer.head.size();
    const std::size_t total = headSize + _answer.body.size();
    while (_sent < total)
    {
        std::array<asio::const_buffer, 2> buffers;
        if (_sent < headSize)
        {
            buffers[0] = asio::buffer(_answer.head.data() + _sent, headSize - _sent);
            buffers[1] = asio::buffer(_answer.body);
        }
        else
        {
            buffers[0] = asio::buffer(_answer.body.data() + (_sent - headSize), total - _sent);
            buffers[1] = asio::const_buffer();
        }
        asio::error_code error;
        const std::size_t wrote = _socket.write_some(buffers, error);
        if (error == asio::error::would_block)
        {
            if (!_pHeld)
            {
                // The client reads slowly: the answer waits here, counted, with one deadline.
                _pHeld = std::make_unique<HeldBytes>(_context.books,
                                                     _answer.head.capacity() + _answer.body.capacity());
                if (!enterWaiting())
                    return;
                armDeadline(Clock::now() + _context.limits.answerTime);
            }
            waitFor(asio::socket_base::wait_write, &Connection::writeRest);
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
    _pHeld.reset();
    leaveWaiting();
    afterAnswer();
}

void Connection::afterAnswer()
{
    if (_lingerAfter || (!_keep && !_pending.empty()))
    {
        linger();
        return;
    }
    if (!_keep)
    {
        close();
        return;
    }
    _deadline = Clock::time_point::max();
    // Through the io_context rather than by a call: a client that pipelines thousands of
    // requests must not take the stack one level deeper with each.
    asio::post(_socket.get_executor(),
               [self = shared_from_this()]
               {
                   if (self->_state != State::Closed)
                       self->nextRequest();
               });
}

void Connection::linger()
{
    _state = State::Lingering;
    _pending.clear();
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
    drain();
}

void Connection::drain()
{
    char buffer[READ_CHUNK];
    for (;;)
    {
        asio::error_code error;
        const std::size_t got = _socket.read_some(asio::buffer(buffer), error);
        if (error == asio::error::would_block)
        {
            if (!enterWaiting())
                return;
            armDeadline(std::min(_lingerEnd, Clock::now() + _context.limits.lingerSilence));
            waitFor(asio::socket_base::wait_read, &Connection::drain);
            return;
        }
        _drained += got;
        if (error || _drained > _context.limits.lingerBytes)
        {
            close();
            return;
        }
    }
}

void Connection::onDeadline()
{
    if (_state == State::Request && _pReader->started())
    {
        // Said once, without waiting for the client: it is slow already.
        const WireAnswer late =
            brief(408, "The request did not arrive within " +
                           std::to_string(_context.limits.requestTime.count() / 1000) + " s");
        _context.books.countAnswer(late.status);
        asio::error_code ignored;
        asio::write(_socket,
                    std::array<asio::const_buffer, 2>{asio::buffer(late.head), asio::buffer(late.body)},
                    ignored);
    }
    close();
}

void Connection::waitFor(asio::socket_base::wait_type what, void (Connection::*step)())
{
    _socket.async_wait(what,
                       [self = shared_from_this(), step](const asio::error_code& error)
                       {
                           if (self->_state == State::Closed)
                               return;
                           if (error)
                           {
                               self->close();
                               return;
                           }
                           ((*self).*step)();
                       });
}

void Connection::armDeadline(Clock::time_point at)
{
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
            self->onDeadline();
        });
}

bool Connection::enterWaiting()
{
    if (_slot)
        return true;
    FrontBooks::Claim claim = _context.books.claimWaiting(_addressKey);
    if (claim != FrontBooks::Claim::Taken &&
        _worker.evictOldest(claim == FrontBooks::Claim::AddressFull ? &_addressKey : nullptr))
        claim = _context.books.claimWaiting(_addressKey);
    if (claim != FrontBooks::Claim::Taken)
    {
        close();
        return false;
    }
    _slot.emplace(_context.books, _addressKey);
    _waitingAt = _worker.addWaiting(this);
    return true;
}

void Connection::leaveWaiting()
{
    if (_waitingAt)
    {
        _worker.removeWaiting(*_waitingAt);
        _waitingAt.reset();
    }
    _slot.reset();
}

void Connection::close()
{
    if (_state == State::Closed)
        return;
    _state = State::Closed;
    leaveWaiting();
    _pHeld.reset();
    _answer = WireAnswer();
    _timer.cancel();
    asio::error_code error;
    _socket.close(error);
    if (error)
        _context.socketFailures.say("cannot close a connection: " + error.message());
}
