#include "HttpServer.h"

#include <Poco/Net/HTTPServerParams.h>
#include <thread>

namespace
{

// A connection holds a thread from accept until its request has been read, so every
// idle or trickling client takes one. The library's 16 threads let 16 such clients
// stop every bot; 512 threads keep hundreds of them from starving the bots while
// costing little, since a thread's stack is only touched as far as it is used.
constexpr int MAX_THREADS = 512;
// Bursts of reports wait here rather than being refused while threads start.
constexpr int MAX_QUEUED = 1024;
// A bot sends its whole report at once; ten seconds of silence mid-request means
// the client is gone or hostile, and its thread is better spent on a bot.
const Poco::Timespan REQUEST_TIMEOUT(10, 0);

} // namespace

HttpServer::HttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory,
                       const Poco::Net::ServerSocket& socket)
    : _threadPool(2, MAX_THREADS)
{
    Poco::Net::HTTPServerParams::Ptr pParams = new Poco::Net::HTTPServerParams;
    pParams->setMaxThreads(MAX_THREADS);
    pParams->setMaxQueued(MAX_QUEUED);
    pParams->setTimeout(REQUEST_TIMEOUT);
    _pServer = std::make_unique<Poco::Net::HTTPServer>(pFactory, _threadPool, socket, pParams);
}

HttpServer::~HttpServer()
{
    _pServer->stopAll(true);
    _threadPool.joinAll();
}

void HttpServer::stop(std::chrono::milliseconds grace)
{
    _pServer->stop();
    // Stopping only ends the acceptor; closing the socket turns new clients away at once
    // instead of leaving them in the backlog until the process ends.
    Poco::Net::ServerSocket socket = _pServer->socket();
    socket.close();
    const auto end = std::chrono::steady_clock::now() + grace;
    while (_pServer->currentConnections() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    _pServer->stopAll(true);
}
