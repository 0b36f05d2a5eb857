/*
 * Serves one request on a connection handed in with bytes already read, through the library's
 * server session, request and response, and reports what the front must still do: send bytes the
 * socket did not take, and drain input that was never read. run parses the header, answers 400 to
 * a bad one, lets the factory's handler answer with keep-alive off, then checks whether the client
 * may still send. A handler's exception becomes a 500 when nothing was sent yet, and the
 * descriptor is released, not closed, before return.
 */
#include "Exchange.h"

#include "../dispatch/EmptyAnswer.h"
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
    // Peeks one byte without taking it or blocking; an error or a zero counts as nothing waiting.
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Whether the client may still send bytes that were never read.
bool mayHaveMore(const Poco::Net::HTTPServerRequest* pRequest, const ConnectionSocket& socket,
                 std::size_t headerEnd, int fd)
{
    if (socket.sawEnd())
        return false;
    // With no request (a bad header) or a chunked body, where the input ends is not known here.
    if (!pRequest || pRequest->getChunkedTransferEncoding())
        return true;
    // Expected bytes are the header plus the declared length, e.g. 200 + 50 = 250; any other count
    // received, or a byte still waiting, means unread input.
    std::size_t expected = headerEnd;
    if (pRequest->hasContentLength())
        expected += static_cast<std::size_t>(pRequest->getContentLength64());
    else if (pRequest->getMethod() != Poco::Net::HTTPRequest::HTTP_GET &&
             pRequest->getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD &&
             pRequest->getMethod() != Poco::Net::HTTPRequest::HTTP_DELETE)
        return true; // a body that runs to the end of the connection, and the end was not seen
    return socket.received() != expected || moreWaiting(fd);
}

} // namespace

Exchange::Outcome Exchange::run(Poco::Net::HTTPRequestHandlerFactory& factory,
                                Poco::Net::HTTPServerParams::Ptr pParams)
{
    // pSocket is kept to read its counts and unsent bytes after the session is done.
    auto* pSocket = new ConnectionSocket(fd, std::move(received), peer, local);
    Poco::Net::StreamSocket socket(pSocket);
    Outcome outcome;
    {
        // The nested scopes order the ends: the response goes first and flushes what it buffers,
        // then the unsent bytes are taken and the descriptor released while the session still
        // lives.
        Poco::Net::HTTPServerSession session(socket, pParams);
        {
            Poco::Net::HTTPServerResponseImpl response(session);
            std::unique_ptr<Poco::Net::HTTPServerRequestImpl> pRequest;
            try
            {
                try
                {
                    pRequest =
                        std::make_unique<Poco::Net::HTTPServerRequestImpl>(response, session, pParams.get());
                    if (pRequest->hasContentLength() && pRequest->getContentLength64() < 0)
                        throw Poco::Net::MessageException("negative Content-Length");
                }
                catch (const Poco::Net::NoMessageException&)
                {
                    // No request at all: rethrown to the outer catch, which sets no drain and
                    // answers nothing.
                    throw;
                }
                catch (const Poco::Exception& exc)
                {
                    // Cleared so that the code after sees no request and the drain check treats
                    // the input as open.
                    pRequest.reset();
                    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
                    sendRefusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                                "Bad request header: " + exc.displayText());
                }
                if (pRequest)
                {
                    response.setDate(Poco::Timestamp());
                    response.setVersion(pRequest->getVersion());
                    // One request per exchange: the connection is not kept for another.
                    response.setKeepAlive(false);
                    std::unique_ptr<Poco::Net::HTTPRequestHandler> pHandler(
                        factory.createRequestHandler(*pRequest));
                    if (pHandler)
                        pHandler->handleRequest(*pRequest, response);
                    else
                        sendEmptyAnswer(response, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
                }
                outcome.drain = mayHaveMore(pRequest.get(), *pSocket, headerEnd, fd);
            }
            catch (const Poco::Net::NoMessageException&)
            {
                outcome.drain = false;
            }
            catch (...)
            {
                // As the library does: a handler's failure before its answer is a 500.
                if (!response.sent() && !pSocket->answered())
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
            }
            // The request was built on the response and session, so it goes before them.
            pRequest.reset();
        } // the response sends what it still buffers
        outcome.unsent = pSocket->takeUnsent();
        // The session would close the descriptor; the front still has work on it.
        pSocket->release();
    }
    return outcome;
}
