#pragma once

#include "common/MemoryExchange.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

class HeldAnswer;

// A handler's answer, written into memory. The front alone sends it, with its length,
// so no handler ever waits on a client.
class BufferedResponse : public MemoryResponse
{
public:
    BufferedResponse();

    // The front sends 100 Continue itself, before it reads a body.
    void sendContinue() override {}
    std::ostream& send() override;
    void sendFile(const std::string& path, const std::string& mediaType) override;
    void sendBuffer(const void* pBuffer, std::size_t length) override;
    void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;
    void requireAuthentication(const std::string& realm) override;
    bool sent() const override { return _sent; }

    void sendBody(std::string&& body) override;
    std::string takeRoom() override;
    // The room a kept connection's last answer left, for takeRoom.
    void giveRoom(std::string room);
    std::string& body() { return _body; }
    const std::string& body() const { return _body; }
    // Sends immutable bytes shared with other answers: held by reference until sent.
    void sendShared(std::shared_ptr<const std::string> pBody) override;
    const std::shared_ptr<const std::string>& sharedBody() const { return _pShared; }

    std::shared_ptr<LaterAnswer> answerLater(std::chrono::milliseconds wait,
                                             std::optional<std::string> fallback) override;
    std::shared_ptr<AnswerStream> stream(AnswerStream::Options options) override;
    // Set once the handler has asked to answer later or to stream.
    const std::shared_ptr<HeldAnswer>& held() const { return _pHeld; }
    // A HEAD request's stream ends before the handler can push to it.
    void noStreams() { _streamsEnded = true; }

private:
    class Appender : public std::streambuf
    {
    public:
        explicit Appender(std::string& out) : _out(out) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* data, std::streamsize size) override;

    private:
        std::string& _out;
    };

    bool _sent = false;
    std::string _body;
    std::shared_ptr<const std::string> _pShared; // when set, the body instead of _body
    std::shared_ptr<HeldAnswer> _pHeld;
    bool _streamsEnded = false;
    Appender _appender;
    std::ostream _stream;
};
