#include "HttpFront.h"

#include "Worker.h"

#include <atomic>
#include <iostream>
#include <thread>

#ifdef _WIN32
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace
{

// Linux caps a backlog at net.core.somaxconn without a word, so ask for the most.
constexpr int BACKLOG = 65535;

unsigned threadCount(const FrontLimits& limits)
{
    if (limits.threads > 0)
        return limits.threads;
    return std::max(1u, std::thread::hardware_concurrency());
}

void check(const asio::error_code& error, const std::string& what)
{
    if (error)
        throw std::system_error(error, what);
}

#ifdef _WIN32
std::size_t openFileLimit()
{
    // Windows has no per-process descriptor limit of this kind.
    return 16384 + 256;
}
#else
// Waiting connections cost a descriptor each, so take every one the system allows.
std::size_t openFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    if (limit.rlim_cur < limit.rlim_max)
    {
        // An unlimited hard limit cannot be asked for as such everywhere (macOS refuses it):
        // ask for more than any cap here needs, then for what such systems allow.
        const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
        bool raised = false;
        for (const rlim_t ask : {wanted, std::min<rlim_t>(wanted, 10240)})
        {
            rlimit raise = limit;
            raise.rlim_cur = ask;
            if (ask > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raise) == 0)
            {
                raised = true;
                break;
            }
        }
        if (!raised)
            std::cerr << "Cannot raise the open-file limit above " << limit.rlim_cur << ": "
                      << std::generic_category().message(errno) << std::endl;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            throw std::system_error(errno, std::generic_category(), "getrlimit");
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}
#endif

// The waiting room's places: the limit's, fewer when descriptors are fewer.
std::size_t waitingPlaces(const FrontLimits& limits)
{
    const std::size_t files = openFileLimit();
    const std::size_t spare = files > limits.reservedFiles + 64 ? files - limits.reservedFiles : 64;
    return std::min(limits.waitingConnections, spare);
}

asio::ip::tcp::acceptor openAcceptor(asio::io_context& io, const std::string& address, Poco::UInt16 port)
{
    asio::error_code error;
    const asio::ip::address ip = asio::ip::make_address(address, error);
    check(error, "\"" + address + "\" is not an IP address");
    const asio::ip::tcp::endpoint endpoint(ip, port);
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    check(error, "socket");
#ifndef _WIN32
    // Restarts may bind at once; unlike port sharing this still refuses a second server.
    // (On Windows the same option would let a second server take the port.)
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    check(error, "SO_REUSEADDR");
#endif
    if (ip.is_v6() && ip.to_v6().is_unspecified())
    {
        // "::" takes IPv4 clients too, so that localhost reaches it by either name.
        acceptor.set_option(asio::ip::v6_only(false), error);
        check(error, "IPV6_V6ONLY");
    }
    acceptor.bind(endpoint, error);
    check(error, "bind");
    acceptor.listen(BACKLOG, error);
    check(error, "listen");
#ifdef __linux__
    // The kernel hands a connection over only once it has sent something.
    const int deferSeconds = 10;
    if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                     sizeof(deferSeconds)) != 0)
        throw std::system_error(errno, std::generic_category(), "TCP_DEFER_ACCEPT");
#endif
    acceptor.non_blocking(true, error);
    check(error, "non-blocking listener");
    return acceptor;
}

} // namespace

HttpFront::HttpFront(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory, const FrontLimits& limits,
                     const std::string& address, Poco::UInt16 port, bool keepAlive)
    : _limits(limits), _context(std::move(pFactory), limits, waitingPlaces(limits), keepAlive)
{
    const unsigned count = threadCount(limits);
    for (unsigned i = 0; i < count; ++i)
        _workers.push_back(std::make_unique<Worker>(_context));

    asio::ip::tcp::acceptor first = openAcceptor(_workers[0]->io(), address, port);
    asio::error_code error;
    const asio::ip::tcp::endpoint local = first.local_endpoint(error);
    check(error, "getsockname");
    _context.local = Poco::Net::SocketAddress(local.data(), static_cast<poco_socklen_t>(local.size()));

#ifdef _WIN32
    // One acceptor hands connections to every worker in turn.
    std::vector<Worker*> all;
    for (auto& pWorker : _workers)
        all.push_back(pWorker.get());
    _workers[0]->listen(std::move(first), all);
#else
    // Every worker accepts on its own duplicate of the listening socket, so whichever
    // thread wakes serves the connection itself.
    for (std::size_t i = 1; i < _workers.size(); ++i)
    {
        const int fd = ::dup(first.native_handle());
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "dup");
        asio::ip::tcp::acceptor acceptor(_workers[i]->io());
        acceptor.assign(local.protocol(), fd, error);
        if (error)
            ::close(fd);
        check(error, "listener");
        _workers[i]->listen(std::move(acceptor), {_workers[i].get()});
    }
    _workers[0]->listen(std::move(first), {_workers[0].get()});
#endif
}

HttpFront::~HttpFront()
{
    stop();
}

void HttpFront::start()
{
    _started = true;
    for (auto& pWorker : _workers)
        pWorker->startThread();
}

void HttpFront::stop()
{
    if (_stopped)
        return;
    _stopped = true;
    _context.stopping = true;
    if (!_started)
        return;
    // Connections still queued are taken in before the grace is counted, so that what they
    // sent is answered too.
    std::atomic<std::size_t> taken{0};
    for (auto& pWorker : _workers)
    {
        Worker* p = pWorker.get();
        asio::post(p->io(),
                   [p, &taken]
                   {
                       p->stopAccepting();
                       p->endWaits();
                       ++taken;
                   });
    }
    while (taken.load() < _workers.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto end = std::chrono::steady_clock::now() + _limits.stopGrace;
    while (_context.counters.open() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& pWorker : _workers)
    {
        Worker* p = pWorker.get();
        asio::post(p->io(), [p] { p->closeAll(); });
    }
    for (auto& pWorker : _workers)
        pWorker->join();
}
