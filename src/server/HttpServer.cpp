#include "HttpServer.h"

#include <Poco/Net/HTTPServerParams.h>

HttpServer::HttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr pFactory,
                       const Poco::Net::ServerSocket& socket)
    : _threadPool(2, 16)
{
    Poco::Net::HTTPServerParams::Ptr pParams = new Poco::Net::HTTPServerParams;
    _pServer = std::make_unique<Poco::Net::HTTPServer>(pFactory, _threadPool, socket, pParams);
}

HttpServer::~HttpServer()
{
    _pServer->stopAll(true);
    _threadPool.joinAll();
}
