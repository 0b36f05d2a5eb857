// Readers waiting on /messages, or holding /events streams, while one bot broadcasts: how long
// each message takes to reach every reader, and whether every reader gets every message.
//
//   quorvane_message_load --port P --password PW [--readers 1000] [--rate 10] [--seconds 30]
//                         [--wait 30] [--pid SERVER_PID] [--sources N] [--text-bytes B]
//                         [--streams [--stall-after S] [--names PREFIX] [--near R] [--receive-buffer B]]
//
// Each reader asks GET /messages?last=0&wait=W (only what is sent from now on), then
// ?after=ID&wait=W, one request at a time, asking again at once with the last Id it got; it keeps its
// connection while the server does and opens a new one when the server closes. Broadcasting begins once every
// reader has asked; each message's text is the moment it was sent (the steady clock, in ns), so a delivery's
// latency is its arrival less that. With --pid, the server's threads are sampled every
// 100 ms. One thread drives every reader (Asio); another sends.
//
// With --streams each reader holds GET /events?for=NAME&after=ID instead (ID the newest message
// when it starts), reads the chunked Server-Sent Events as they come and, when the server ends
// the stream, opens it again at once with Last-Event-ID. Broadcasting begins once every stream
// has its 200. With --stall-after S every stream stops reading S seconds into the broadcast
// (its connection stays open); at the end the stalled streams are read again to learn which
// the server ended. Stream mode prints the server's stream, event and held-byte metrics after
// its line. --sources N spreads the connections over 127.0.0.2 .. 127.0.0.(N+1).
// --names PREFIX names the streams PREFIX00000 on (default reader), so --names bot follows the
// load tool's bots; --near R makes each stream also watch who comes within R of its name, and
// the enter and leave events it takes are counted. --receive-buffer B sets each stream's
// SO_RCVBUF, so that what a stalled stream leaves unread sits in a small buffer, as it would
// on a client's own machine, rather than in this machine's TCP memory beside the server's.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <future>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace
{

struct Options
{
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string password;
    int readers = 1000;
    double rate = 10;
    double seconds = 30;
    int wait = 30;
    int pid = 0;
    bool streams = false;
    int sources = 0;
    double stallAfter = -1;
    int textBytes = 0;
    std::string names = "reader"; // the streams' names: this and five digits
    long nearRadius = -1;         // with --streams: watch who comes within it, from 0
    int receiveBuffer = 0;        // with --streams: each stream's SO_RCVBUF, as a client far away
};

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The source address of the i-th reader: the server gives one client address at most half of
// its waiting places. Without --sources, none (0.0.0.0): the system chooses.
asio::ip::address sourceOf(const Options& options, int reader)
{
    if (options.sources <= 0)
        return asio::ip::address();
    const auto last = static_cast<asio::ip::address_v4::uint_type>(2 + reader % options.sources);
    return asio::ip::address_v4((asio::ip::address_v4::uint_type(127) << 24) | last);
}

// Connects from source when it is given (bound before the connect), else from wherever.
template <typename Handler>
void connectFrom(tcp::socket& socket, const tcp::endpoint& endpoint, const asio::ip::address& source,
                 Handler handler)
{
    if (source != asio::ip::address())
    {
        asio::error_code error;
        if (!socket.is_open())
            socket.open(endpoint.protocol(), error);
#ifdef IP_BIND_ADDRESS_NO_PORT
        // The port is chosen at the connect, for the whole 4-tuple, not reserved at the bind.
        const int yes = 1;
        if (!error)
            ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof(yes));
#endif
        if (!error)
            socket.bind(tcp::endpoint(source, 0), error);
        if (error)
        {
            asio::post(socket.get_executor(), [handler, error]() mutable { handler(error); });
            return;
        }
    }
    socket.async_connect(endpoint, std::move(handler));
}

struct Books
{
    std::vector<double> latenciesMs;
    long answers = 0;
    long empty = 0;
    long reconnects = 0;
    long errors = 0;
    long outOfOrder = 0;
};

class Reader : public std::enable_shared_from_this<Reader>
{
public:
    Reader(asio::io_context& io, const tcp::endpoint& endpoint, const asio::ip::address& source,
           const Options& options, Books& books)
        : _io(io), _endpoint(endpoint), _source(source), _options(options), _books(books), _socket(io),
          _retry(io)
    {
    }

    void start() { connect(); }
    long received() const { return _received; }
    bool asked() const { return _asked; }
    void stop()
    {
        _stopped = true;
        asio::error_code ignored;
        _socket.close(ignored);
        _retry.cancel();
    }

private:
    void connect()
    {
        if (_stopped)
            return;
        _socket = tcp::socket(_io);
        connectFrom(_socket, _endpoint, _source,
                    [self = shared_from_this()](const asio::error_code& error)
                    {
                        if (error)
                            return self->failed();
                        if (self->_stopped)
                            return;
                        asio::error_code ignored;
                        self->_socket.set_option(tcp::no_delay(true), ignored);
                        self->ask();
                    });
    }

    void failed()
    {
        if (_stopped)
            return;
        ++_books.errors;
        asio::error_code ignored;
        _socket.close(ignored);
        _retry.expires_after(std::chrono::milliseconds(100));
        _retry.async_wait(
            [self = shared_from_this()](const asio::error_code& error)
            {
                if (!error)
                    self->connect();
            });
    }

    void ask()
    {
        // The first ask takes nothing kept from before: only what is sent from now on.
        const std::string from = _first ? "last=0" : "after=" + std::to_string(_after);
        _request = "GET /messages?" + from + "&wait=" + std::to_string(_options.wait) +
                   " HTTP/1.1\r\nHost: " + _options.host + "\r\nPassword: " + _options.password + "\r\n\r\n";
        _buffer.clear();
        asio::async_write(_socket, asio::buffer(_request),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t)
                          {
                              if (error)
                                  return self->failed();
                              self->_asked = true;
                              self->readHeader();
                          });
    }

    void readHeader()
    {
        asio::async_read_until(
            _socket, asio::dynamic_buffer(_buffer), "\r\n\r\n",
            [self = shared_from_this()](const asio::error_code& error, std::size_t headerEnd)
            {
                if (error)
                    return self->failed();
                self->onHeader(headerEnd);
            });
    }

    void onHeader(std::size_t headerEnd)
    {
        const std::string header = _buffer.substr(0, headerEnd);
        _buffer.erase(0, headerEnd);
        if (header.compare(0, 12, "HTTP/1.1 200") != 0)
            return failed();
        std::string lower = header;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t length = lower.find("content-length: ");
        if (length == std::string::npos)
            return failed();
        const std::size_t bodySize = std::strtoul(lower.c_str() + length + 16, nullptr, 10);
        _close = lower.find("connection: close") != std::string::npos;
        if (_buffer.size() >= bodySize)
            return onBody(bodySize);
        asio::async_read(_socket, asio::dynamic_buffer(_buffer),
                         asio::transfer_exactly(bodySize - _buffer.size()),
                         [self = shared_from_this(), bodySize](const asio::error_code& error, std::size_t)
                         {
                             if (error)
                                 return self->failed();
                             self->onBody(bodySize);
                         });
    }

    void onBody(std::size_t bodySize)
    {
        const long long arrived = nowNs();
        const std::string body = _buffer.substr(0, bodySize);
        ++_books.answers;
        bool any = false;
        for (std::size_t at = body.find("\"Id\": "); at != std::string::npos;
             at = body.find("\"Id\": ", at + 1))
        {
            const unsigned long long id = std::strtoull(body.c_str() + at + 6, nullptr, 10);
            const std::size_t text = body.find("\"Text\": \"", at);
            if (text == std::string::npos)
                break;
            const long long sent = std::strtoll(body.c_str() + text + 9, nullptr, 10);
            if (!_first && id != _after + 1)
                ++_books.outOfOrder;
            _first = false;
            _after = std::max<unsigned long long>(_after, id);
            ++_received;
            any = true;
            _books.latenciesMs.push_back(static_cast<double>(arrived - sent) / 1e6);
        }
        if (!any)
            ++_books.empty;
        if (_close)
        {
            ++_books.reconnects;
            asio::error_code ignored;
            _socket.close(ignored);
            connect();
        }
        else
        {
            ask();
        }
    }

    asio::io_context& _io;
    tcp::endpoint _endpoint;
    asio::ip::address _source;
    const Options& _options;
    Books& _books;
    tcp::socket _socket;
    asio::steady_timer _retry;
    std::string _request;
    std::string _buffer;
    unsigned long long _after = 0;
    bool _first = true;
    long _received = 0;
    bool _close = false;
    bool _asked = false;
    bool _stopped = false;
};

struct StreamBooks
{
    std::vector<double> latenciesMs;
    long deliveries = 0;
    long drained = 0; // messages read only once the stalled streams were read again
    long outOfOrder = 0;
    long lost = 0;
    long resets = 0;
    long enters = 0;
    long leaves = 0;
    long ended = 0; // streams the server ended: a close, or the last chunk
    long reconnects = 0;
    long errors = 0;
};

// What every stream shares; touched by the driving thread only.
struct StreamShared
{
    bool stalled = false;  // past --stall-after: no stream reads
    bool draining = false; // at the end: the stalled streams are read again, and not reopened
    unsigned long long startAfter = 0;
    char buffer[64 * 1024];
};

class Stream : public std::enable_shared_from_this<Stream>
{
public:
    Stream(asio::io_context& io, const tcp::endpoint& endpoint, const asio::ip::address& source,
           const Options& options, std::string name, StreamShared& shared, StreamBooks& books)
        : _io(io), _endpoint(endpoint), _source(source), _options(options), _name(std::move(name)),
          _shared(shared), _books(books), _socket(io), _retry(io)
    {
    }

    void start()
    {
        _lastId = _shared.startAfter;
        connect();
    }
    long received() const { return _received; }
    bool opened() const { return _opened; }
    bool paused() const { return _paused; }
    // Still being read at the end: neither ended nor quiet for a while.
    bool draining(Clock::time_point now) const
    {
        return !_finished && now - _lastData < std::chrono::milliseconds(500);
    }

    // The stalled stream is read again, to its end or until it goes quiet.
    void drain()
    {
        _lastData = Clock::now();
        if (_paused)
        {
            _paused = false;
            waitRead();
        }
    }

    void stop()
    {
        _stopped = true;
        asio::error_code ignored;
        _socket.close(ignored);
        _retry.cancel();
    }

private:
    void connect()
    {
        if (_stopped || _shared.draining)
            return;
        _socket = tcp::socket(_io);
        _wire.clear();
        _events.clear();
        _header = true;
        _chunked = false;
        _chunkLeft = 0;
        _chunkEnd = false;
        clearEvent();
        if (_options.receiveBuffer > 0)
        {
            // A client on another machine buffers what it has not read there, not in this
            // machine's TCP memory beside the server's.
            asio::error_code error;
            _socket.open(_endpoint.protocol(), error);
            if (!error)
                _socket.set_option(asio::socket_base::receive_buffer_size(_options.receiveBuffer), error);
            if (error)
            {
                asio::post(_io, [self = shared_from_this()] { self->failed(); });
                return;
            }
        }
        connectFrom(_socket, _endpoint, _source,
                    [self = shared_from_this()](const asio::error_code& error)
                    {
                        if (error)
                            return self->failed();
                        if (self->_stopped)
                            return;
                        asio::error_code ignored;
                        self->_socket.set_option(tcp::no_delay(true), ignored);
                        self->ask();
                    });
    }

    void failed()
    {
        if (_stopped)
            return;
        ++_books.errors;
        asio::error_code ignored;
        _socket.close(ignored);
        if (_shared.draining)
        {
            _finished = true;
            return;
        }
        _retry.expires_after(std::chrono::milliseconds(100));
        _retry.async_wait(
            [self = shared_from_this()](const asio::error_code& error)
            {
                if (!error)
                    self->connect();
            });
    }

    void ask()
    {
        _request =
            "GET /events?for=" + _name + "&after=" + std::to_string(_shared.startAfter) +
            (_options.nearRadius >= 0 ? "&near=" + std::to_string(_options.nearRadius) : std::string()) +
            " HTTP/1.1\r\nHost: " + _options.host + "\r\nPassword: " + _options.password + "\r\n";
        // As EventSource resumes: from the last id seen, which the header makes win over after.
        if (!_lastEventId.empty())
            _request += "Last-Event-ID: " + _lastEventId + "\r\n";
        _request += "Accept: text/event-stream\r\n\r\n";
        asio::async_write(_socket, asio::buffer(_request),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t)
                          {
                              if (error)
                                  return self->failed();
                              if (self->_stopped)
                                  return;
                              asio::error_code ignored;
                              self->_socket.non_blocking(true, ignored);
                              self->waitRead();
                          });
    }

    // Waits for the socket to be readable and then reads into the shared buffer, so that
    // thousands of quiet streams hold no buffer of their own.
    void waitRead()
    {
        _socket.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const asio::error_code& error)
                           {
                               if (error)
                               {
                                   if (error != asio::error::operation_aborted)
                                       self->ended();
                                   return;
                               }
                               self->readAll();
                           });
    }

    void readAll()
    {
        if (_stopped)
            return;
        if (_shared.stalled && !_shared.draining)
        {
            // Stops reading: what the server pushes now waits in the kernel and in the server.
            _paused = true;
            return;
        }
        for (;;)
        {
            asio::error_code error;
            const std::size_t size = _socket.read_some(asio::buffer(_shared.buffer), error);
            if (error == asio::error::would_block || error == asio::error::try_again)
                return waitRead();
            if (error)
                return ended();
            _lastData = Clock::now();
            if (!take(_shared.buffer, size))
                return;
        }
    }

    // The server ended the stream (or refused it): counted, and opened again but at the end.
    void ended()
    {
        if (_stopped)
            return;
        asio::error_code ignored;
        _socket.close(ignored);
        if (_header)
            return failed();
        ++_books.ended;
        if (_shared.draining)
        {
            _finished = true;
            return;
        }
        ++_books.reconnects;
        connect();
    }

    // False once the stream has ended here (its last chunk, or an answer that is not 200).
    bool take(const char* data, std::size_t size)
    {
        _wire.append(data, size);
        std::size_t at = 0;
        if (_header)
        {
            const std::size_t end = _wire.find("\r\n\r\n");
            if (end == std::string::npos)
                return true;
            std::string header = _wire.substr(0, end + 2);
            at = end + 4;
            if (header.compare(0, 12, "HTTP/1.1 200") != 0)
            {
                failed();
                return false;
            }
            for (char& c : header)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            _chunked = header.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
            _header = false;
            _opened = true;
        }
        if (!_chunked)
        {
            _events.append(_wire, at, std::string::npos);
            _wire.clear();
            readEvents();
            return true;
        }
        bool last = false;
        for (;;)
        {
            if (_chunkLeft > 0)
            {
                const std::size_t part = std::min(_chunkLeft, _wire.size() - at);
                _events.append(_wire, at, part);
                at += part;
                _chunkLeft -= part;
                if (_chunkLeft > 0)
                    break;
                _chunkEnd = true;
            }
            if (_chunkEnd)
            {
                if (_wire.size() - at < 2)
                    break;
                if (_wire.compare(at, 2, "\r\n") != 0)
                {
                    ++_books.errors;
                    last = true;
                    break;
                }
                at += 2;
                _chunkEnd = false;
            }
            const std::size_t lineEnd = _wire.find("\r\n", at);
            if (lineEnd == std::string::npos)
                break;
            _chunkLeft = std::strtoul(_wire.c_str() + at, nullptr, 16);
            at = lineEnd + 2;
            if (_chunkLeft == 0)
            {
                last = true;
                break;
            }
        }
        _wire.erase(0, at);
        readEvents();
        if (last)
            ended();
        return !last;
    }

    // Events are lines up to a blank one: "id:", "event:", "data:", and ":" comments.
    void readEvents()
    {
        std::size_t at = 0;
        for (;;)
        {
            const std::size_t end = _events.find('\n', at);
            if (end == std::string::npos)
                break;
            std::string_view line(_events.data() + at, end - at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
            {
                dispatch();
                continue;
            }
            if (line.front() == ':')
                continue;
            const std::size_t colon = line.find(':');
            const std::string_view field = line.substr(0, colon);
            std::string_view value =
                colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            if (field == "id")
                _lastEventId = value;
            else if (field == "event")
                _event = value;
            else if (field == "data")
            {
                if (_hasData)
                    _data += '\n';
                _data += value;
                _hasData = true;
            }
        }
        _events.erase(0, at);
    }

    void dispatch()
    {
        if (_event.empty() || _event == "message")
        {
            if (_hasData)
                onMessage();
        }
        else if (_event == "lost")
            ++_books.lost;
        else if (_event == "reset")
            ++_books.resets;
        else if (_event == "enter")
            ++_books.enters;
        else if (_event == "leave")
            ++_books.leaves;
        clearEvent();
    }

    void onMessage()
    {
        const long long arrived = nowNs();
        const std::size_t idAt = _data.find("\"Id\": ");
        const std::size_t textAt = _data.find("\"Text\": \"");
        if (idAt == std::string::npos || textAt == std::string::npos)
        {
            ++_books.errors;
            return;
        }
        const unsigned long long id = std::strtoull(_data.c_str() + idAt + 6, nullptr, 10);
        if (id <= _lastId)
        {
            ++_books.outOfOrder;
            return;
        }
        _lastId = id;
        ++_received;
        ++_books.deliveries;
        if (_shared.draining)
        {
            ++_books.drained;
            return;
        }
        const long long sent = std::strtoll(_data.c_str() + textAt + 9, nullptr, 10);
        _books.latenciesMs.push_back(static_cast<double>(arrived - sent) / 1e6);
    }

    void clearEvent()
    {
        _event.clear();
        _data.clear();
        _hasData = false;
    }

    asio::io_context& _io;
    tcp::endpoint _endpoint;
    asio::ip::address _source;
    const Options& _options;
    std::string _name;
    StreamShared& _shared;
    StreamBooks& _books;
    tcp::socket _socket;
    asio::steady_timer _retry;
    std::string _request;
    std::string _wire;   // bytes read, not yet taken out of their chunks
    std::string _events; // the stream's text, not yet read as lines
    bool _header = true;
    bool _chunked = false;
    std::size_t _chunkLeft = 0;
    bool _chunkEnd = false; // the line end after a chunk's data is still to come
    std::string _event;
    std::string _data;
    bool _hasData = false;
    std::string _lastEventId;
    unsigned long long _lastId = 0;
    long _received = 0;
    bool _opened = false;
    bool _paused = false;
    bool _finished = false;
    bool _stopped = false;
    Clock::time_point _lastData;
};

// Sends one broadcast on a connection of its own; false when it was not answered 204.
bool broadcast(asio::io_context& io, const tcp::endpoint& endpoint, const Options& options)
{
    try
    {
        tcp::socket socket(io);
        socket.connect(endpoint);
        socket.set_option(tcp::no_delay(true));
        std::string text = std::to_string(nowNs());
        // Padded after the time, which the readers take up to its first space.
        if (options.textBytes > static_cast<int>(text.size()) + 1)
            text += " " + std::string(static_cast<std::size_t>(options.textBytes) - text.size() - 1, 'x');
        const std::string body = "{\"From\": \"herald\", \"Text\": \"" + text + "\"}";
        const std::string request =
            "POST /sendMessage HTTP/1.1\r\nHost: " + options.host + "\r\nPassword: " + options.password +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(socket, asio::buffer(request));
        std::string answer;
        asio::error_code error;
        asio::read(socket, asio::dynamic_buffer(answer), error);
        return answer.compare(0, 12, "HTTP/1.1 204") == 0;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// The body of GET target on a connection of its own, its chunks joined; empty when it was not 200.
std::string fetch(const tcp::endpoint& endpoint, const Options& options, const std::string& target)
{
    try
    {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(endpoint);
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + options.host +
                                    "\r\nPassword: " + options.password + "\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string answer;
        asio::error_code error;
        asio::read(socket, asio::dynamic_buffer(answer), error);
        const std::size_t headerEnd = answer.find("\r\n\r\n");
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || headerEnd == std::string::npos)
            return std::string();
        std::string header = answer.substr(0, headerEnd + 2);
        for (char& c : header)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string body = answer.substr(headerEnd + 4);
        if (header.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos)
            return body;
        std::string joined;
        for (std::size_t at = 0;;)
        {
            const std::size_t lineEnd = body.find("\r\n", at);
            if (lineEnd == std::string::npos)
                break;
            const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
            if (size == 0 || lineEnd + 2 + size > body.size())
                break;
            joined.append(body, lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        return joined;
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

int threadsOf(int pid)
{
    DIR* pDir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!pDir)
        return -1;
    int count = 0;
    while (const dirent* pEntry = readdir(pDir))
    {
        if (pEntry->d_name[0] != '.')
            ++count;
    }
    closedir(pDir);
    return count;
}

// The most threads the server had, sampled every 100 ms until stopped; nothing without a pid.
class ThreadSampler
{
public:
    explicit ThreadSampler(int pid)
        : _thread(
              [this, pid]
              {
                  while (pid && _sampling)
                  {
                      _most = std::max(_most.load(), threadsOf(pid));
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  }
              })
    {
    }
    ~ThreadSampler() { stop(); }
    ThreadSampler(const ThreadSampler&) = delete;
    ThreadSampler& operator=(const ThreadSampler&) = delete;

    void stop()
    {
        _sampling = false;
        if (_thread.joinable())
            _thread.join();
    }
    int most() const { return _most.load(); }

private:
    std::atomic<int> _most{0};
    std::atomic<bool> _sampling{true};
    std::thread _thread;
};

double percentile(std::vector<double>& values, double fraction)
{
    if (values.empty())
        return 0;
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "--streams")
        {
            options.streams = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (name == "--host")
            options.host = value;
        else if (name == "--port")
            options.port = static_cast<unsigned short>(std::atoi(value));
        else if (name == "--password")
            options.password = value;
        else if (name == "--readers")
            options.readers = std::atoi(value);
        else if (name == "--rate")
            options.rate = std::atof(value);
        else if (name == "--seconds")
            options.seconds = std::atof(value);
        else if (name == "--wait")
            options.wait = std::atoi(value);
        else if (name == "--pid")
            options.pid = std::atoi(value);
        else if (name == "--sources")
            options.sources = std::atoi(value);
        else if (name == "--stall-after")
            options.stallAfter = std::atof(value);
        else if (name == "--text-bytes")
            options.textBytes = std::atoi(value);
        else if (name == "--names")
            options.names = value;
        else if (name == "--near")
            options.nearRadius = std::atol(value);
        else if (name == "--receive-buffer")
            options.receiveBuffer = std::atoi(value);
        else
            return false;
    }
    return options.port != 0 && options.rate > 0 && options.readers >= 0 && options.sources >= 0 &&
           options.sources <= 253 && options.textBytes <= 4096 &&
           (options.stallAfter < 0 || options.streams) && (options.nearRadius < 0 || options.streams) &&
           (options.receiveBuffer == 0 || options.streams) &&
           options.names.size() < 16;
}

// Sends at --rate for --seconds.
void broadcastAll(const tcp::endpoint& endpoint, const Options& options, long& sent, long& sendFailures)
{
    asio::io_context sendIo;
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / options.rate));
    const Clock::time_point start = Clock::now();
    Clock::time_point due = start;
    while (Clock::now() - start < std::chrono::duration<double>(options.seconds))
    {
        std::this_thread::sleep_until(due);
        if (broadcast(sendIo, endpoint, options))
            ++sent;
        else
            ++sendFailures;
        due += interval;
    }
}

// Runs f on the driving thread and waits for its result.
template <typename F> auto onDriver(asio::io_context& io, F f) -> decltype(f())
{
    std::packaged_task<decltype(f())()> task(std::move(f));
    std::future<decltype(f())> result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
}

int runPolls(const Options& options)
{
    asio::io_context io;
    const tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    Books books;
    std::vector<std::shared_ptr<Reader>> readers;
    for (int i = 0; i < options.readers; ++i)
    {
        readers.push_back(std::make_shared<Reader>(io, endpoint, sourceOf(options, i), options, books));
        readers.back()->start();
    }
    auto work = asio::make_work_guard(io);
    std::thread driver([&io] { io.run(); });

    ThreadSampler threads(options.pid);

    // Broadcasting begins once every reader has asked (and a moment more for the last
    // requests to reach the server), or after 20 s.
    const Clock::time_point readyBy = Clock::now() + std::chrono::seconds(20);
    for (;;)
    {
        std::atomic<int> asked{0};
        asio::post(io,
                   [&]
                   {
                       asked = static_cast<int>(std::count_if(readers.begin(), readers.end(),
                                                              [](const auto& p) { return p->asked(); })) +
                               1;
                   });
        while (asked == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (asked - 1 == options.readers || Clock::now() > readyBy)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int threadsBefore = options.pid ? threadsOf(options.pid) : 0;

    long sent = 0;
    long sendFailures = 0;
    broadcastAll(endpoint, options, sent, sendFailures);
    // The last deliveries.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    long complete = 0, least = sent, most = 0;
    std::vector<double> latencies;
    Books totals;
    asio::post(io,
               [&]
               {
                   for (const auto& pReader : readers)
                   {
                       complete += pReader->received() == sent ? 1 : 0;
                       least = std::min(least, pReader->received());
                       most = std::max(most, pReader->received());
                       pReader->stop();
                   }
                   totals = books;
               });
    work.reset();
    driver.join();
    threads.stop();

    latencies = std::move(totals.latenciesMs);
    const std::size_t deliveries = latencies.size();
    const double p50 = percentile(latencies, 0.50);
    const double p99 = percentile(latencies, 0.99);
    const double max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf(
        "readers=%d sent=%ld send_failures=%ld deliveries=%zu expected=%ld readers_with_every_message=%d "
        "least=%ld most=%ld out_of_order=%ld empty_answers=%ld reconnects=%ld errors=%ld "
        "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f",
        options.readers, sent, sendFailures, deliveries, sent * options.readers, static_cast<int>(complete),
        least, most, totals.outOfOrder, totals.empty, totals.reconnects, totals.errors, p50, p99, max);
    if (options.pid)
        std::printf(" server_threads_before=%d server_threads_most=%d", threadsBefore, threads.most());
    std::printf("\n");
    return complete == options.readers && sendFailures == 0 ? 0 : 1;
}

int runStreams(const Options& options)
{
    const tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    const auto pShared = std::make_unique<StreamShared>();
    // Only what is sent from now on: the streams begin after the newest message kept.
    const std::string newest = fetch(endpoint, options, "/messages?last=1");
    const std::size_t idAt = newest.find("\"Id\": ");
    if (idAt != std::string::npos)
        pShared->startAfter = std::strtoull(newest.c_str() + idAt + 6, nullptr, 10);

    asio::io_context io;
    StreamBooks books;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < options.readers; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "%s%05d", options.names.c_str(), i);
        streams.push_back(
            std::make_shared<Stream>(io, endpoint, sourceOf(options, i), options, name, *pShared, books));
        streams.back()->start();
    }
    auto work = asio::make_work_guard(io);
    std::thread driver([&io] { io.run(); });

    ThreadSampler threads(options.pid);

    // Broadcasting begins once every stream has its 200, or after 30 s.
    const Clock::time_point readyBy = Clock::now() + std::chrono::seconds(30);
    int openAtStart = 0;
    for (;;)
    {
        openAtStart =
            onDriver(io,
                     [&]
                     {
                         return static_cast<int>(std::count_if(streams.begin(), streams.end(),
                                                               [](const auto& p) { return p->opened(); }));
                     });
        if (openAtStart == options.readers || Clock::now() > readyBy)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int threadsBefore = options.pid ? threadsOf(options.pid) : 0;

    asio::steady_timer stall(io);
    if (options.stallAfter >= 0)
    {
        asio::post(io,
                   [&]
                   {
                       stall.expires_after(std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options.stallAfter)));
                       stall.async_wait(
                           [&](const asio::error_code& error)
                           {
                               if (!error)
                                   pShared->stalled = true;
                           });
                   });
    }
    long sent = 0;
    long sendFailures = 0;
    broadcastAll(endpoint, options, sent, sendFailures);
    // The last deliveries.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The server's view while every stream is still open, the stalled ones unread.
    const std::string metrics = fetch(endpoint, options, "/metrics");

    int stalled = 0;
    if (options.stallAfter >= 0)
    {
        // Read again to their end or until quiet, to learn which streams the server ended.
        stalled = onDriver(io,
                           [&]
                           {
                               pShared->draining = true;
                               int paused = 0;
                               for (const auto& pStream : streams)
                               {
                                   paused += pStream->paused() ? 1 : 0;
                                   pStream->drain();
                               }
                               return paused;
                           });
        const Clock::time_point drainBy = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < drainBy && onDriver(io,
                                                  [&]
                                                  {
                                                      const Clock::time_point now = Clock::now();
                                                      return std::any_of(streams.begin(), streams.end(),
                                                                         [now](const auto& p)
                                                                         { return p->draining(now); });
                                                  }))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    long complete = 0, least = sent, most = 0;
    StreamBooks totals;
    asio::post(io,
               [&]
               {
                   for (const auto& pStream : streams)
                   {
                       complete += pStream->received() == sent ? 1 : 0;
                       least = std::min(least, pStream->received());
                       most = std::max(most, pStream->received());
                       pStream->stop();
                   }
                   stall.cancel();
                   totals = books;
               });
    work.reset();
    driver.join();
    threads.stop();

    std::vector<double>& latencies = totals.latenciesMs;
    const double p50 = percentile(latencies, 0.50);
    const double p99 = percentile(latencies, 0.99);
    const double max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("streams=%d sources=%d sent=%ld send_failures=%ld deliveries=%ld expected=%ld "
                "readers_with_every_message=%d least=%ld most=%ld out_of_order=%ld lost_events=%ld "
                "reset_events=%ld ended_by_server=%ld reconnects=%ld errors=%ld open_at_start=%d "
                "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f",
                options.readers, options.sources, sent, sendFailures, totals.deliveries,
                sent * options.readers, static_cast<int>(complete), least, most, totals.outOfOrder,
                totals.lost, totals.resets, totals.ended, totals.reconnects, totals.errors, openAtStart, p50,
                p99, max);
    if (options.stallAfter >= 0)
        std::printf(" stall_after_s=%g stalled=%d drained=%ld", options.stallAfter, stalled, totals.drained);
    if (options.nearRadius >= 0)
        std::printf(" near=%ld enters=%ld leaves=%ld", options.nearRadius, totals.enters, totals.leaves);
    if (options.pid)
        std::printf(" server_threads_before=%d server_threads_most=%d", threadsBefore, threads.most());
    std::printf("\n");
    // The server's own counts of streams, events and the bytes they hold.
    for (std::size_t at = 0; at < metrics.size();)
    {
        std::size_t end = metrics.find('\n', at);
        if (end == std::string::npos)
            end = metrics.size();
        const std::string line = metrics.substr(at, end - at);
        at = end + 1;
        for (const char* prefix :
             {"quorvane_streams", "quorvane_events", "quorvane_held_bytes", "quorvane_connections"})
        {
            if (line.compare(0, std::strlen(prefix), prefix) == 0)
            {
                std::printf("%s\n", line.c_str());
                break;
            }
        }
    }
    if (metrics.empty())
        std::printf("metrics: not read\n");
    return complete == options.readers && sendFailures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::cerr
            << "usage: quorvane_message_load --port P --password PW [--readers N] [--rate R] [--seconds S] "
               "[--wait W] [--pid SERVER_PID] [--host H] [--sources N] [--text-bytes B] "
               "[--streams [--stall-after S] [--names PREFIX] [--near R] [--receive-buffer B]]\n";
        return 2;
    }
    // A descriptor per reader, and some to spare.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0)
    {
        const rlim_t wanted = static_cast<rlim_t>(options.readers) + 256;
        files.rlim_cur = files.rlim_max;
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted)
            files.rlim_cur = files.rlim_max = wanted;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        {
            std::perror("setrlimit");
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    return options.streams ? runStreams(options) : runPolls(options);
}
