#pragma once

#include "TestHttp.h"

#include <Poco/Net/StreamSocket.h>
#include <string>

// A client of an event stream: sends its request, reads the answer's header, then one
// event at a time, undoing the chunks of HTTP/1.1. A stream does not end by itself, so
// nothing here reads to the close.
class StreamClient
{
public:
    StreamClient(Poco::UInt16 port, const std::string& request) : _socket(connectTo(port))
    {
        _socket.setReceiveTimeout(Poco::Timespan(10, 0));
        _socket.sendBytes(request.data(), static_cast<int>(request.size()));
    }

    // The status and headers.
    Answer head()
    {
        while (_raw.find("\r\n\r\n") == std::string::npos && fill())
        {
        }
        const std::size_t end = _raw.find("\r\n\r\n");
        if (end == std::string::npos)
            return parseAnswer(_raw);
        Answer answer = parseAnswer(_raw.substr(0, end + 4));
        _raw.erase(0, end + 4);
        const auto coding = answer.headers.find("transfer-encoding");
        _chunked = coding != answer.headers.end() && coding->second == "chunked";
        return answer;
    }

    // The next event or comment, up to its blank line; empty once the stream closed.
    std::string next()
    {
        for (;;)
        {
            unchunk();
            const std::size_t end = _body.find("\n\n");
            if (end != std::string::npos)
            {
                std::string event = _body.substr(0, end + 2);
                _body.erase(0, end + 2);
                return event;
            }
            if (!fill())
                return std::string();
        }
    }
    // The next event that is not a comment.
    std::string nextEvent()
    {
        std::string event;
        do
            event = next();
        while (!event.empty() && event.front() == ':');
        return event;
    }

private:
    bool fill()
    {
        char buffer[16384];
        int n = 0;
        try
        {
            n = _socket.receiveBytes(buffer, sizeof(buffer));
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
        if (n <= 0)
            return false;
        _raw.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Moves whole chunks from what came into the body.
    void unchunk()
    {
        if (!_chunked)
        {
            _body += _raw;
            _raw.clear();
            return;
        }
        for (;;)
        {
            const std::size_t line = _raw.find("\r\n");
            if (line == std::string::npos)
                return;
            const std::size_t size = std::stoul(_raw.substr(0, line), nullptr, 16);
            if (_raw.size() < line + 2 + size + 2)
                return;
            _body.append(_raw, line + 2, size);
            _raw.erase(0, line + 2 + size + 2);
        }
    }

    Poco::Net::StreamSocket _socket;
    std::string _raw;
    std::string _body;
    bool _chunked = false;
};
