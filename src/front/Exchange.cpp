#include "Exchange.h"

#include "routes/EmptyAnswer.h"
#include "BriefAnswer.h"
#include "ConnectionSocket.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <memory>
#include <sys/socket.h>

namespace
{

bool moreWaiting(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Whether the client may still send bytes that were never read.
bool mayHaveMore(const Poco::Net::HTTPServerRequest* pRequest, const ConnectionSocket& socket,
                 std::size_t headerEnd, int fd)
{
    if (socket.sawEnd())
        return false;
    if (!pRequest || pRequest->getChunkedTransferEncoding())
        return true;
    std::size_t expected = headerEnd;
    if (pRequest->hasContentLength())
        expected += static_cast<std::size_t>(pRequest->getContentLength64());
    else if (pRequest->getMethod() != Poco::Net::HTTPRequest::HTTP_GET &&
             pRequest->getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD &&
             pRequest->getMethod() != Poco::Net::HTTPRequest::HTTP_DELETE)
        return true; // a body that runs to the end of the connection, and the end was not seen
    return socket.received() != expected || moreWaiting(fd);
}

// The request as the library reads it from the header, or nothing after a 400.
std::unique_ptr<Poco::Net::HTTPServerRequestImpl> readRequest(Poco::Net::HTTPServerResponseImpl& response,
                                                              Poco::Net::HTTPServerSession& session,
                                                              Poco::Net::HTTPServerParams* pParams, int fd)
{
    std::string problem;
    try
    {
        auto pRequest = std::make_unique<Poco::Net::HTTPServerRequestImpl>(response, session, pParams);
        if (!pRequest->hasContentLength() || pRequest->getContentLength64() >= 0)
            return pRequest;
        problem = "negative Content-Length";
    }
    catch (const Poco::Net::NoMessageException&)
    {
        throw;
    }
    catch (const Poco::Exception& exc)
    {
        problem = exc.displayText();
    }
    // The response still points at the failed request, and the library's response
    // sends no body without one: answer on the connection itself.
    sendBrief(fd, "400 Bad Request", "Bad request header: " + problem);
    return nullptr;
}

} // namespace

Exchange::Outcome Exchange::run(Poco::Net::HTTPRequestHandlerFactory& factory,
                                Poco::Net::HTTPServerParams::Ptr pParams)
{
    auto* pSocket = new ConnectionSocket(fd, std::move(received), peer, local, std::move(beforeWaiting));
    Poco::Net::StreamSocket socket(pSocket);
    Outcome outcome;
    {
        Poco::Net::HTTPServerSession session(socket, pParams);
        {
            Poco::Net::HTTPServerResponseImpl response(session);
            outcome.drain = answer(factory, pParams.get(), session, response, *pSocket);
        } // the response sends what it still buffers
        outcome.unsent = pSocket->takeUnsent();
        // The session would close the descriptor; the front still has work on it.
        pSocket->release();
    }
    return outcome;
}

bool Exchange::answer(Poco::Net::HTTPRequestHandlerFactory& factory, Poco::Net::HTTPServerParams* pParams,
                      Poco::Net::HTTPServerSession& session, Poco::Net::HTTPServerResponseImpl& response,
                      ConnectionSocket& socket)
{
    // Lives until the answer is out: the response reads it when it sends.
    std::unique_ptr<Poco::Net::HTTPServerRequestImpl> pRequest;
    try
    {
        pRequest = readRequest(response, session, pParams, fd);
        if (pRequest)
        {
            response.setDate(Poco::Timestamp());
            response.setVersion(pRequest->getVersion());
            response.setKeepAlive(false);
            const std::unique_ptr<Poco::Net::HTTPRequestHandler> pHandler(
                factory.createRequestHandler(*pRequest));
            if (pHandler)
                pHandler->handleRequest(*pRequest, response);
            else
                sendEmptyAnswer(response, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
        }
        return mayHaveMore(pRequest.get(), socket, headerEnd, fd);
    }
    catch (const Poco::Net::NoMessageException&)
    {
        return false;
    }
    catch (...)
    {
        // As the library does: a handler's failure before its answer is a 500.
        if (pRequest && !response.sent() && !socket.answered())
        {
            try
            {
                response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
                sendEmptyAnswer(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            }
            catch (...)
            {
            }
        }
        return true;
    }
}
