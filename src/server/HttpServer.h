#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <memory>

// The HTTP server with the thread pool and time-outs this service runs with; the
// pool lives as long as the server.
class HttpServer
{
public:
    HttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory, const Poco::Net::ServerSocket& socket);
    ~HttpServer();

    void start() { _pServer->start(); }
    Poco::UInt16 port() const { return _pServer->port(); }
    // Ends threads idle for a minute, such as those a crowd of idle connections left behind.
    void collectIdleThreads() { _threadPool.collect(); }
    int busyThreads() const { return _pServer->currentConnections(); }
    int pooledThreads() const { return _threadPool.allocated(); }

private:
    Poco::ThreadPool _threadPool;
    std::unique_ptr<Poco::Net::HTTPServer> _pServer;
};
