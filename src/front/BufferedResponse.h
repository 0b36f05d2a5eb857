#pragma once

#include <Poco/Net/HTTPServerResponse.h>
#include <chrono>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

class ParkedAnswer;

// A handler's answer, written into memory. The front alone sends it, with its length,
// so no handler ever waits on a client.
class BufferedResponse : public Poco::Net::HTTPServerResponse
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

    // Takes a body whole, without a copy.
    void sendBody(std::string&& body);
    std::string& body() { return _body; }
    const std::string& body() const { return _body; }

    // The answer comes later (see LaterAnswer.h); counts as sent.
    std::shared_ptr<ParkedAnswer> park(std::chrono::milliseconds wait, std::string fallback);
    const std::shared_ptr<ParkedAnswer>& parked() const { return _pParked; }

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
    std::shared_ptr<ParkedAnswer> _pParked;
    Appender _appender;
    std::ostream _stream;
};

// Takes the body whole when the response is the front's, and copies it otherwise.
void sendWhole(Poco::Net::HTTPServerResponse& response, std::string&& body);
