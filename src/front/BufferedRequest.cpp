/*
 * Holds a request already read in full, with its addresses, server parameters and body, and reads
 * that body back through a memory stream.
 */
#include "BufferedRequest.h"

#include "BufferedResponse.h"

BufferedRequest::BufferedRequest(BufferedResponse& response, const Poco::Net::SocketAddress& client,
                                 const Poco::Net::SocketAddress& server,
                                 const Poco::Net::HTTPServerParams& params)
    : _response(response), _client(client), _server(server), _params(params)
{
}

std::istream& BufferedRequest::stream()
{
    // The stream reads _body's bytes in place, so the body must be complete before the first call.
    if (!_pStream)
        _pStream = std::make_unique<Poco::MemoryInputStream>(_body.data(), _body.size());
    return *_pStream;
}

Poco::Net::HTTPServerResponse& BufferedRequest::response() const
{
    return _response;
}
