/*
 * An epoll-driven HTTP server. A pool of threads waits on one epoll set holding the listening
 * socket, a quarter-second timer, a stop eventfd and every parked connection, each armed one-shot
 * so that one thread takes each event. A connection belongs to whichever thread holds it. While
 * its header arrives, its answer is written or its leftover input is drained, it is parked in
 * _waiting by descriptor, and take() gives it back only for the exact key it was armed with. A
 * complete header is served on the taking thread, and unsent answer bytes are counted in
 * HeldAnswers until they are written or dropped. The timer's sweep closes what passed its
 * deadline, and stop ends accepting, waits within a grace, wakes every thread and closes what is
 * still parked.
 */
#include "HttpServer.h"

#include "BriefAnswer.h"
#include "Exchange.h"
#include "HeldAnswers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace
{

// Keys of the three fixed descriptors, at the top of the 64-bit range.
constexpr Poco::UInt64 LISTEN_KEY = ~Poco::UInt64(0);
constexpr Poco::UInt64 TIMER_KEY = LISTEN_KEY - 1;
constexpr Poco::UInt64 WAKE_KEY = LISTEN_KEY - 2;
// Threads above the minimum end after this long without work.
constexpr int IDLE_THREAD_MS = 60 * 1000;
constexpr std::size_t READ_CHUNK = 16 * 1024;

// The park's id goes in the high 32 bits and the descriptor in the low ones: id 5 on descriptor 12
// gives (5 << 32) | 12. A later connection that reuses descriptor 12 gets another id, so an event
// armed for the older one finds no match in take().
Poco::UInt64 keyOf(const Connection& connection)
{
    return (Poco::UInt64(connection.id) << 32) | static_cast<Poco::UInt32>(connection.fd);
}

// The end of the header's blank line, or 0 while it has not arrived.
std::size_t headerEnd(const std::string& data)
{
    // Each newline is tried as the first of "\n\n" or "\n\r\n". For "GET / HTTP/1.1\r\n\r\n" the
    // newline at 15 is followed by "\r\n" at 16 and 17, so 18 is returned.
    for (std::size_t at = data.find('\n'); at != std::string::npos; at = data.find('\n', at + 1))
    {
        if (at + 1 < data.size() && data[at + 1] == '\n')
            return at + 2;
        if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n')
            return at + 3;
    }
    return 0;
}

// Reads what has arrived without waiting. False when the client has closed or failed.
bool readAvailable(int fd, std::string& data, std::size_t limit)
{
    char buffer[READ_CHUNK];
    // Reads in 16 KB chunks as long as no more than limit bytes are held, so data can pass limit
    // by up to one chunk; onHeader tests for that overshoot.
    while (data.size() <= limit)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
        {
            data.append(buffer, static_cast<std::size_t>(n));
            // A short read has emptied the socket's buffer, which saves a recv that would only
            // report EAGAIN.
            if (static_cast<std::size_t>(n) < sizeof(buffer))
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the client's close (false), EAGAIN means nothing more yet (true), and any other
        // error gives false.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

int systemBacklog()
{
    int backlog = 0;
    // When the file is missing or unreadable, backlog stays 0 and SOMAXCONN is used.
    std::ifstream("/proc/sys/net/core/somaxconn") >> backlog;
    return backlog > 0 ? backlog : SOMAXCONN;
}

// Waiting connections cost a descriptor each, so take every one the system allows.
std::size_t raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    // A refused setrlimit is not reported; the getrlimit after it gives whatever limit holds.
    if (limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

std::string addressKey(const Poco::Net::SocketAddress& peer)
{
    // The raw address bytes (4 for IPv4, 16 for IPv6) without the port, so every connection from
    // one host shares one count.
    const Poco::Net::IPAddress host = peer.host();
    return std::string(static_cast<const char*>(host.addr()), host.length());
}

} // namespace

HttpServer::HttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory,
                       const Poco::Net::ServerSocket& socket)
    : _pFactory(std::move(pFactory)), _pParams(new Poco::Net::HTTPServerParams), _socket(socket),
      _local(socket.address()), _port(_local.port()), _listenFd(socket.impl()->sockfd())
{
    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // REQUEST_TIMEOUT's count is taken as seconds here, as it is for TCP_DEFER_ACCEPT and in the
    // 408 text.
    _pParams->setTimeout(Poco::Timespan(REQUEST_TIMEOUT.count(), 0));
    _pParams->setKeepAlive(false);

    // Connect bursts wait in the kernel's queue instead of being dropped; a client is
    // handed over only once it has sent something.
    ::listen(_listenFd, systemBacklog());
    const int deferSeconds = static_cast<int>(REQUEST_TIMEOUT.count());
    ::setsockopt(_listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof(deferSeconds));
    ::fcntl(_listenFd, F_SETFL, ::fcntl(_listenFd, F_GETFL) | O_NONBLOCK);

    const std::size_t files = raiseOpenFileLimit();
    // Two descriptors per possible thread plus 64 are held back. With 1024 files and a reserve of
    // 200, 824 places remain; when files do not pass the reserve by more than 128, the floor is
    // 64.
    const std::size_t reserved = 2 * MAX_THREADS + 64;
    _waitingLimit = files > reserved + 128 ? files - reserved : 64;

    _epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    _timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_epollFd < 0 || _timerFd < 0 || _wakeFd < 0)
        throw Poco::SystemException("Cannot set up the connection poll");
    // it_value must be non-zero or the timer stays disarmed, so the first expiry comes after one
    // 250 ms period.
    itimerspec period{};
    period.it_interval.tv_nsec = 250 * 1000 * 1000;
    period.it_value = period.it_interval;
    ::timerfd_settime(_timerFd, 0, &period, nullptr);
}

HttpServer::~HttpServer()
{
    // A zero grace waits on nothing in flight before the threads are ended.
    stop(std::chrono::milliseconds(0));
    ::close(_epollFd);
    ::close(_timerFd);
    ::close(_wakeFd);
}

void HttpServer::start()
{
    epoll_event event{};
    // The listener and the timer are one-shot, so each event reaches a single thread, and its
    // handler re-arms them.
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = LISTEN_KEY;
    ::epoll_ctl(_epollFd, EPOLL_CTL_ADD, _listenFd, &event);
    event.data.u64 = TIMER_KEY;
    ::epoll_ctl(_epollFd, EPOLL_CTL_ADD, _timerFd, &event);
    event.events = EPOLLIN; // level-triggered: every thread sees the stop
    event.data.u64 = WAKE_KEY;
    ::epoll_ctl(_epollFd, EPOLL_CTL_ADD, _wakeFd, &event);
    for (int i = 0; i < MIN_THREADS; ++i)
        spawn();
}

void HttpServer::stop(std::chrono::milliseconds grace)
{
    // Once _quit is set, a second stop (the destructor's, say) returns at once.
    if (_quit.load())
        return;
    // The exchange lets only the first caller take in the kernel's queue.
    if (_accepting.exchange(false))
    {
        ::epoll_ctl(_epollFd, EPOLL_CTL_DEL, _listenFd, nullptr);
        // What the kernel has queued has already sent its request (the accept is deferred
        // until data comes): those are requests in flight too, so they are taken in.
        while (std::unique_ptr<Connection> pConnection = acceptConnection())
        {
            // Refused when the waiting places are full or the address has its share; such a
            // connection is closed.
            if (!park(pConnection))
                ::close(pConnection->fd);
        }
        // New clients are refused from here on. The descriptor itself stays open until
        // the threads are gone: one may still be re-arming it, and a closed number can
        // come back as another connection.
        ::shutdown(_listenFd, SHUT_RD);
    }
    const auto end = std::chrono::steady_clock::now() + grace;
    // Header waits, answers still being written and busy handlers all hold the stop back, up to
    // the grace; drains do not.
    while (inFlight() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    _quit = true;
    // Nothing reads the eventfd, so the level-triggered event stays ready and every thread's
    // epoll_wait returns WAKE_KEY, where handle returns false.
    const Poco::UInt64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_wakeFd, &one, sizeof(one));
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(_workersMutex);
        for (Worker& worker : _workers)
        {
            // A thread inside an exchange publishes its socket in worker.fd; shutting that socket
            // down ends its I/O with the client, so the join below does not wait on it.
            const int fd = worker.fd.load();
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        }
        // The workers are moved out under the lock and joined without it. spawn sees _quit and
        // adds none.
        workers.splice(workers.end(), _workers);
    }
    for (Worker& worker : workers)
        worker.thread.join();
    _socket.close();

    std::lock_guard<std::mutex> lock(_waitingMutex);
    for (auto& entry : _waiting)
    {
        // Only connections that are writing hold bytes in HeldAnswers: the unsent rest is given
        // back.
        if (entry.second->state == Connection::State::Writing)
            HeldAnswers::release(entry.second->data.size() - entry.second->sent);
        ::close(entry.first);
    }
    _waiting.clear();
    _headersByAddress.clear();
    _headers = 0;
}

// Threads busy computing gain nothing from company; one about to wait on its client
// (a body still coming, an answer the client does not take) leaves a thread for the rest.
void HttpServer::keepOneFree()
{
    // A thread is added only when none is waiting in epoll_wait, and never past MAX_THREADS.
    if (_idle.load() == 0 && _threads.load() < MAX_THREADS)
        spawn();
}

bool HttpServer::inFlight()
{
    if (_busy.load() > 0 || _writing.load() > 0)
        return true;
    std::lock_guard<std::mutex> lock(_waitingMutex);
    return _headers > 0;
}

void HttpServer::spawn()
{
    std::lock_guard<std::mutex> lock(_workersMutex);
    if (_quit.load() || _threads.load() >= MAX_THREADS)
        return;
    // Threads that ended while idle are joined before their entries are erased. A std::list keeps
    // the other workers' addresses stable, and their threads hold references to them.
    for (auto it = _workers.begin(); it != _workers.end();)
    {
        if (it->done.load())
        {
            it->thread.join();
            it = _workers.erase(it);
        }
        else
            ++it;
    }
    Worker& worker = _workers.emplace_back();
    ++_threads;
    worker.thread = std::thread([this, &worker] { work(worker); });
}

void HttpServer::work(Worker& worker)
{
    for (;;)
    {
        epoll_event event{};
        // _idle counts the threads inside epoll_wait, for keepOneFree.
        ++_idle;
        const int n = ::epoll_wait(_epollFd, &event, 1, IDLE_THREAD_MS);
        --_idle;
        if (_quit.load())
            break;
        if (n < 0 && errno != EINTR)
            break;
        if (n == 0)
        {
            // Give back threads that a burst called up once it is over.
            int threads = _threads.load();
            // The compare-exchange keeps two idle threads from both leaving when only one may. It
            // has already lowered _threads, so this path skips the decrement at the end.
            if (threads > MIN_THREADS && _threads.compare_exchange_strong(threads, threads - 1))
            {
                worker.done = true;
                return;
            }
            continue;
        }
        // An EINTR return (n < 0) comes here and waits again.
        if (n != 1)
            continue;
        // Counted from the moment the event is taken, so a stop never sees a connection
        // that is between the poll and its handler as idle.
        ++_busy;
        const bool more = handle(event.data.u64, worker);
        --_busy;
        // Only the stop's wake makes handle return false.
        if (!more)
            break;
    }
    --_threads;
    worker.done = true;
}

bool HttpServer::handle(Poco::UInt64 key, Worker& worker)
{
    if (key == WAKE_KEY)
        return false;
    if (key == LISTEN_KEY)
    {
        acceptOne(worker);
        return true;
    }
    if (key == TIMER_KEY)
    {
        Poco::UInt64 ticks;
        // The read clears the expiry count. The timer is one-shot, so it is re-armed after the
        // sweep.
        [[maybe_unused]] const ssize_t n = ::read(_timerFd, &ticks, sizeof(ticks));
        sweep();
        rearm(_timerFd, TIMER_KEY, EPOLLIN);
        return true;
    }
    // A stale key, or a connection that another thread or the sweep already took, gives null and
    // is ignored.
    std::unique_ptr<Connection> pConnection = take(key);
    if (!pConnection)
        return true;
    switch (pConnection->state)
    {
    case Connection::State::Header:
        onHeader(std::move(pConnection), worker);
        break;
    case Connection::State::Writing:
        onWritable(std::move(pConnection));
        break;
    case Connection::State::Draining:
        onDrain(std::move(pConnection));
        break;
    }
    return true;
}

std::unique_ptr<Connection> HttpServer::acceptConnection()
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // The socket stays blocking; each read and send here passes MSG_DONTWAIT.
    const int fd = ::accept4(_listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto pConnection = std::make_unique<Connection>();
    pConnection->fd = fd;
    pConnection->peer = Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&address), length);
    // The whole header must arrive by this deadline, counted from the accept.
    pConnection->deadline = Connection::Clock::now() + REQUEST_TIMEOUT;
    return pConnection;
}

void HttpServer::acceptOne(Worker& worker)
{
    std::unique_ptr<Connection> pConnection = acceptConnection();
    // errno is saved before rearm's epoll_ctl can change it.
    const int error = errno;
    // Another thread may accept the next connection while this one serves its own.
    if (_accepting.load())
        rearm(_listenFd, LISTEN_KEY, EPOLLIN);
    if (!pConnection)
    {
        // Out of descriptors, a short pause keeps the re-armed listener from waking threads in a
        // tight loop.
        if (error == EMFILE || error == ENFILE)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    onHeader(std::move(pConnection), worker);
}

void HttpServer::onHeader(std::unique_ptr<Connection> pConnection, Worker& worker)
{
    Connection& connection = *pConnection;
    if (!readAvailable(connection.fd, connection.data, MAX_HEADER_BYTES))
    {
        ::close(connection.fd);
        return;
    }
    const std::size_t end = headerEnd(connection.data);
    // Either a complete header past the cap, or no header end within more than the cap's bytes.
    if (end > MAX_HEADER_BYTES || (end == 0 && connection.data.size() > MAX_HEADER_BYTES))
    {
        sendBrief(connection.fd, "431 Request Header Fields Too Large",
                  "Request header larger than " + std::to_string(MAX_HEADER_BYTES) + " bytes");
        // Whatever the client still sends is read and dropped before the close.
        startDraining(connection.fd, connection.peer);
        return;
    }
    if (end > 0)
    {
        // The buffer moves into the exchange, whose callback may add a thread before it waits on
        // the client.
        Exchange exchange{connection.fd, std::move(connection.data), end, connection.peer,
                          _local,        [this] { keepOneFree(); }};
        serve(exchange, worker);
        return;
    }
    // An incomplete header waits in the poll; when it may not be parked, the connection is closed.
    if (!park(pConnection))
        ::close(connection.fd);
}

void HttpServer::serve(Exchange& exchange, Worker& worker)
{
    // Published for stop, which shuts this socket down if it comes during run.
    worker.fd = exchange.fd;
    Exchange::Outcome outcome = exchange.run(*_pFactory, _pParams);
    worker.fd = -1;

    // Nothing is left to send, so nothing is held or parked.
    if (outcome.unsent.empty())
    {
        if (outcome.drain)
            startDraining(exchange.fd, exchange.peer);
        else
            ::close(exchange.fd);
        return;
    }
    auto pConnection = std::make_unique<Connection>();
    pConnection->fd = exchange.fd;
    pConnection->peer = exchange.peer;
    pConnection->state = Connection::State::Writing;
    pConnection->data = std::move(outcome.unsent);
    pConnection->drainAfter = outcome.drain;
    pConnection->deadline = Connection::Clock::now() + REQUEST_TIMEOUT;
    // Every unsent byte is counted until written or dropped, and _writing counts the connection
    // for inFlight.
    HeldAnswers::hold(pConnection->data.size());
    ++_writing;
    finish(std::move(pConnection));
}

void HttpServer::onWritable(std::unique_ptr<Connection> pConnection)
{
    Connection& connection = *pConnection;
    const std::size_t before = connection.sent;
    bool failed = false;
    while (connection.sent < connection.data.size())
    {
        const ssize_t n = ::send(connection.fd, connection.data.data() + connection.sent,
                                 connection.data.size() - connection.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            connection.sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
        {
            // EAGAIN means the send buffer is full and the connection waits for EPOLLOUT; a zero
            // or any other error ends the write.
            failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
    }
    // Only the bytes written in this turn are given back.
    HeldAnswers::release(connection.sent - before);
    if (failed)
    {
        // After a failed send the rest is dropped, and marking it all sent keeps finish from
        // parking the connection again.
        HeldAnswers::release(connection.data.size() - connection.sent);
        connection.sent = connection.data.size();
    }
    finish(std::move(pConnection));
}

// Parks a connection that still has an answer to send, or ends it once all is sent.
void HttpServer::finish(std::unique_ptr<Connection> pConnection)
{
    Connection& connection = *pConnection;
    if (connection.sent < connection.data.size())
    {
        // When it cannot be parked, its unsent bytes are given back and the connection is ended
        // below.
        if (park(pConnection))
            return;
        HeldAnswers::release(connection.data.size() - connection.sent);
    }
    // Each connection that leaves writing lowers _writing once, here or in the sweep.
    --_writing;
    if (connection.drainAfter && connection.sent == connection.data.size())
        startDraining(connection.fd, connection.peer);
    else
        ::close(connection.fd);
}

void HttpServer::startDraining(int fd, const Poco::Net::SocketAddress& peer)
{
    ::shutdown(fd, SHUT_WR);
    auto pConnection = std::make_unique<Connection>();
    pConnection->fd = fd;
    pConnection->peer = peer;
    pConnection->state = Connection::State::Draining;
    // DRAIN_TIME bounds the whole drain; DRAIN_SILENCE bounds each quiet spell.
    pConnection->deadline = Connection::Clock::now() + DRAIN_TIME;
    onDrain(std::move(pConnection));
}

void HttpServer::onDrain(std::unique_ptr<Connection> pConnection)
{
    Connection& connection = *pConnection;
    char buffer[READ_CHUNK];
    for (;;)
    {
        const ssize_t n = ::recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
        {
            connection.drained += static_cast<std::size_t>(n);
            // Past DRAIN_BYTES the loop falls through to the close, as it does on the client's
            // close (n == 0) or an error.
            if (connection.drained <= DRAIN_BYTES)
                continue;
        }
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // The silence deadline starts again each time the buffer is emptied.
            connection.silence = Connection::Clock::now() + DRAIN_SILENCE;
            if (!park(pConnection))
                ::close(connection.fd);
            return;
        }
        ::close(connection.fd);
        return;
    }
}

void HttpServer::sweep()
{
    // Keys are collected under the lock and handled after it, since take() locks again.
    std::vector<Poco::UInt64> expired;
    const Connection::Clock::time_point now = Connection::Clock::now();
    {
        std::lock_guard<std::mutex> lock(_waitingMutex);
        for (const auto& entry : _waiting)
        {
            const Connection& connection = *entry.second;
            if (connection.deadline < now ||
                (connection.state == Connection::State::Draining && connection.silence < now))
                expired.push_back(keyOf(connection));
        }
    }
    for (const Poco::UInt64 key : expired)
    {
        // A thread may have taken it since; take() skips it then.
        std::unique_ptr<Connection> pConnection = take(key);
        if (!pConnection)
            continue;
        // A header that is still incomplete gets a 408 before the close.
        if (pConnection->state == Connection::State::Header)
            sendBrief(pConnection->fd, "408 Request Timeout",
                      "Request header not complete within " + std::to_string(REQUEST_TIMEOUT.count()) + " s");
        if (pConnection->state == Connection::State::Writing)
        {
            HeldAnswers::release(pConnection->data.size() - pConnection->sent);
            --_writing;
        }
        ::close(pConnection->fd);
    }
}

bool HttpServer::park(std::unique_ptr<Connection>& pConnection)
{
    Connection& connection = *pConnection;
    std::lock_guard<std::mutex> lock(_waitingMutex);
    // After quit nothing more is parked; the caller closes the connection.
    if (_quit.load())
        return false;
    const bool header = connection.state == Connection::State::Header;
    std::string address;
    if (header)
    {
        address = addressKey(connection.peer);
        auto [it, added] = _headersByAddress.try_emplace(address, 0);
        // One address may hold at most half the places in header waits: with 824 places, 412. An
        // entry made only for this test is removed when the park is refused.
        if (_headers >= _waitingLimit || it->second >= _waitingLimit / 2)
        {
            if (added)
                _headersByAddress.erase(it);
            return false;
        }
        ++it->second;
        ++_headers;
    }
    // A fresh id on every park makes the key differ from any event armed earlier on this
    // descriptor.
    connection.id = ++_nextId;
    epoll_event event{};
    // A writer waits for room to send; the other states wait for input or the peer's half-close.
    event.events =
        EPOLLONESHOT | (connection.state == Connection::State::Writing ? EPOLLOUT : EPOLLIN | EPOLLRDHUP);
    event.data.u64 = keyOf(connection);
    // MOD covers a descriptor already in the set and ADD one that is new to it.
    if (::epoll_ctl(_epollFd, EPOLL_CTL_MOD, connection.fd, &event) != 0 &&
        ::epoll_ctl(_epollFd, EPOLL_CTL_ADD, connection.fd, &event) != 0)
    {
        if (header)
            forgetHeader(address);
        return false;
    }
    _waiting[connection.fd] = std::move(pConnection);
    return true;
}

std::unique_ptr<Connection> HttpServer::take(Poco::UInt64 key)
{
    // The descriptor is the key's low 32 bits; the full key must still match.
    const int fd = static_cast<int>(key & 0xffffffffu);
    std::lock_guard<std::mutex> lock(_waitingMutex);
    const auto it = _waiting.find(fd);
    if (it == _waiting.end() || keyOf(*it->second) != key)
        return nullptr;
    std::unique_ptr<Connection> pConnection = std::move(it->second);
    _waiting.erase(it);
    // A header wait leaves the per-address count as soon as it is taken.
    if (pConnection->state == Connection::State::Header)
        forgetHeader(addressKey(pConnection->peer));
    return pConnection;
}

void HttpServer::forgetHeader(const std::string& address)
{
    const auto it = _headersByAddress.find(address);
    if (it != _headersByAddress.end() && --it->second == 0)
        _headersByAddress.erase(it);
    --_headers;
}

void HttpServer::rearm(int fd, Poco::UInt64 key, Poco::UInt32 events)
{
    epoll_event event{};
    // Always one-shot, so the re-armed descriptor again wakes a single thread.
    event.events = events | EPOLLONESHOT;
    event.data.u64 = key;
    ::epoll_ctl(_epollFd, EPOLL_CTL_MOD, fd, &event);
}
