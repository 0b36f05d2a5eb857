/*
 * A request whose header and body are already in memory. The client and server addresses are
 * copied in. The response and the server parameters are held by reference, so both must outlive
 * the request.
 */
#pragma once

#include "common/MemoryExchange.h"

#include <Poco/MemoryStream.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>
#include <memory>
#include <string>

class BufferedResponse;

// A whole request, header and body, read by the front before any handler sees it.
class BufferedRequest : public MemoryRequest
{
public:
    BufferedRequest(BufferedResponse& response, const Poco::Net::SocketAddress& client,
                    const Poco::Net::SocketAddress& server, const Poco::Net::HTTPServerParams& params);

    std::istream& stream() override;
    const Poco::Net::SocketAddress& clientAddress() const override { return _client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return _server; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return _params; }
    Poco::Net::HTTPServerResponse& response() const override;
    // Every request is reported as unencrypted.
    bool secure() const override { return false; }

    // Writable so that the front can move the read body in before any handler runs.
    std::string& body() override { return _body; }
    const std::string& body() const { return _body; }

private:
    BufferedResponse& _response;
    Poco::Net::SocketAddress _client;
    Poco::Net::SocketAddress _server;
    // Borrowed from the front's context rather than copied.
    const Poco::Net::HTTPServerParams& _params;
    std::string _body;
    // Empty until stream() first runs; the stream then points into _body's buffer.
    std::unique_ptr<Poco::MemoryInputStream> _pStream;
};
