#pragma once

#include "AnswerStream.h"
#include "LaterAnswer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

// A request the server has read whole before its handler runs.
class MemoryRequest : public Poco::Net::HTTPServerRequest
{
public:
    // The body as it came, for the handler to take.
    virtual std::string& body() = 0;
};

// An answer written into memory; the server alone sends it, so no handler waits on a client.
class MemoryResponse : public Poco::Net::HTTPServerResponse
{
public:
    // Takes a body whole, without a copy.
    virtual void sendBody(std::string&& body) = 0;
    // An empty string to build the body in and give back through sendBody: a kept
    // connection hands over the room its last answer left, so that the next one is
    // written without an allocation.
    virtual std::string takeRoom() { return {}; }
    // Sends immutable bytes shared with other answers; a response that cannot hold them by
    // reference takes a copy.
    virtual void sendShared(std::shared_ptr<const std::string> pBody) { sendBody(std::string(*pBody)); }
    // The answer comes later, through what this returns (see LaterAnswer); counts as sent.
    // The status and headers are those set before this call. Without a fallback, the
    // connection is closed when the wait ends first.
    virtual std::shared_ptr<LaterAnswer> answerLater(std::chrono::milliseconds wait,
                                                     std::optional<std::string> fallback) = 0;
    // The answer is a stream (see AnswerStream); counts as sent. The status and headers
    // are those set before this call.
    virtual std::shared_ptr<AnswerStream> stream(AnswerStream::Options options) = 0;
};

// A handler of a request held in memory. The server that reads requests whole calls
// handle() with its own request and response.
class MemoryHandler : public Poco::Net::HTTPRequestHandler
{
public:
    virtual void handle(MemoryRequest& request, MemoryResponse& response) = 0;

    // For a caller that knows only the library's types: handle() when they are a memory
    // request and response; otherwise Poco::NotImplementedException.
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};
