#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>
#include <functional>
#include <string>

class ConnectionSocket;
namespace Poco::Net
{
class HTTPServerSession;
class HTTPServerResponseImpl;
} // namespace Poco::Net

// One request on an accepted connection, read and answered through the HTTP library
// and the factory's handler.
struct Exchange
{
    int fd = -1;
    std::string received;      // what the front read: the whole header, maybe more
    std::size_t headerEnd = 0; // bytes of received up to and including the blank line
    Poco::Net::SocketAddress peer;
    Poco::Net::SocketAddress local;
    std::function<void()> beforeWaiting; // see ConnectionSocket

    struct Outcome
    {
        // The client may still send what nobody read; closing now would reset the
        // connection and could destroy the answer before the client reads it.
        bool drain = true;
        std::string unsent; // answer bytes the client has not taken yet
    };

    // Leaves the descriptor open; the caller closes it.
    Outcome run(Poco::Net::HTTPRequestHandlerFactory& factory, Poco::Net::HTTPServerParams::Ptr pParams);

private:
    // Reads the request and has it answered; true when the client may still send unread bytes.
    bool answer(Poco::Net::HTTPRequestHandlerFactory& factory, Poco::Net::HTTPServerParams* pParams,
                Poco::Net::HTTPServerSession& session, Poco::Net::HTTPServerResponseImpl& response,
                ConnectionSocket& socket);
};
