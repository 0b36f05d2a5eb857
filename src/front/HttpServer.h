#pragma once

#include "Connection.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

struct Exchange;

// The HTTP server front. Connection threads wait together on one epoll set; whichever
// wakes accepts a connection and, when its request header is already there (as it is
// for every bot), serves it at once with no hand-over. A connection whose header is
// incomplete, whose client reads its answer slowly, or whose unread body must be drained
// before the close waits in the set without holding a thread.
class HttpServer
{
public:
    // Threads serve only requests whose header is complete, so they are needed for
    // requests in progress, not for clients that connect and wait; more are started only
    // while some wait on their clients.
    static constexpr int MIN_THREADS = 2;
    static constexpr int MAX_THREADS = 512;
    // A bot sends its whole request at once; this long is plenty for a slow link.
    static constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
    static constexpr std::size_t MAX_HEADER_BYTES = 32 * 1024;
    // Draining an unread body before the close: until the client closes, this much
    // silence, this long in all, or this many bytes.
    static constexpr std::chrono::seconds DRAIN_SILENCE{2};
    static constexpr std::chrono::seconds DRAIN_TIME{5};
    static constexpr std::size_t DRAIN_BYTES = 64 * 1024 * 1024;

    HttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory, const Poco::Net::ServerSocket& socket);
    ~HttpServer();

    void start();
    Poco::UInt16 port() const { return _port; }

    // Stops accepting, lets requests already sent, in progress or being answered finish
    // within the grace, then ends the rest.
    void stop(std::chrono::milliseconds grace);

    // Connection threads serving a request, and all there are.
    int busyThreads() const { return _busy.load(); }
    int pooledThreads() const { return _threads.load(); }

private:
    struct Worker
    {
        std::thread thread;
        std::atomic<int> fd{-1}; // the connection it serves, so a stop can cut a stuck read
        std::atomic<bool> done{false};
    };

    void spawn();
    void keepOneFree();
    // Requests being served, answers being sent, or headers still coming.
    bool inFlight();
    void work(Worker& worker);
    bool handle(Poco::UInt64 key, Worker& worker);
    std::unique_ptr<Connection> acceptConnection(); // null when none is waiting
    void acceptOne(Worker& worker);
    void serve(Exchange& exchange, Worker& worker);
    void onHeader(std::unique_ptr<Connection> pConnection, Worker& worker);
    void onWritable(std::unique_ptr<Connection> pConnection);
    void onDrain(std::unique_ptr<Connection> pConnection);
    void startDraining(int fd, const Poco::Net::SocketAddress& peer);
    void finish(std::unique_ptr<Connection> pConnection);
    void sweep();

    // Hands a connection to the poll; on false it stays with the caller.
    bool park(std::unique_ptr<Connection>& pConnection);
    void forgetHeader(const std::string& address);
    std::unique_ptr<Connection> take(Poco::UInt64 key);
    void rearm(int fd, Poco::UInt64 key, Poco::UInt32 events);

    Poco::Net::HTTPRequestHandlerFactory::Ptr _pFactory;
    Poco::Net::HTTPServerParams::Ptr _pParams;
    Poco::Net::ServerSocket _socket;
    Poco::Net::SocketAddress _local;
    Poco::UInt16 _port = 0;
    int _listenFd = -1;
    int _epollFd = -1;
    int _timerFd = -1;
    int _wakeFd = -1;
    // Connections waiting for their header may number this many, and half as many from
    // one address; past that a new one that has not sent its header is closed.
    std::size_t _waitingLimit = 0;

    std::atomic<bool> _accepting{true};
    std::atomic<bool> _quit{false};
    std::atomic<int> _idle{0};
    std::atomic<int> _busy{0};
    std::atomic<int> _threads{0};
    std::atomic<int> _writing{0};

    std::mutex _workersMutex;
    std::list<Worker> _workers;

    std::mutex _waitingMutex;
    std::unordered_map<int, std::unique_ptr<Connection>> _waiting;
    std::unordered_map<std::string, std::size_t> _headersByAddress; // raw address bytes
    std::size_t _headers = 0;
    Poco::UInt32 _nextId = 0;
};
