/*
 * Keeps one TCP or TLS connection to the server and reads HTTP answers from it by their framing,
 * so one connection can carry answer after answer. Received bytes land in _buffer and are consumed
 * from _start by readLine and skip, which call fill for more. readAnswer parses a status line and
 * headers, then skips the body by Content-Length, by chunks, or up to the close. exchange and
 * exchangeAll send requests and resend once on a new connection when a reused one fails before any
 * byte arrives, adding the bytes of every attempt to the caller's total.
 */
#include "KeptConnection.h"

#include "LoadSocket.h"
#include <Poco/Exception.h>
#include <Poco/String.h>
#include <algorithm>

namespace
{

// Past this a header line is not an answer from the server under test.
const std::size_t maxLine = 64 * 1024;

} // namespace

KeptConnection::KeptConnection(const Poco::Net::SocketAddress& address) : _address(address) {}

KeptConnection::~KeptConnection()
{
    close();
}

void KeptConnection::open()
{
    // Each open adds to _connections, so reconnects() is that count minus the first one. The
    // buffer is emptied so that bytes left from an old connection are never read as the new one's.
    _socket = connectSocket(_address, Poco::Timespan(5, 0));
    _socket.setReceiveTimeout(Poco::Timespan(10, 0));
    _socket.setNoDelay(true);
    _open = true;
    ++_connections;
    _buffer.clear();
    _start = 0;
}

void KeptConnection::close()
{
    // Closing twice does nothing: _open guards the socket, and only open() sets it again.
    if (!_open)
        return;
    _open = false;
    try
    {
        _socket.close();
    }
    catch (const Poco::Exception&)
    {
        // Already reset by the server: nothing is left to release.
    }
}

bool KeptConnection::fill()
{
    // When everything is consumed the buffer is reset at no cost. Otherwise the consumed front is
    // erased only once it passes maxLine, so erase's copy is paid rarely rather than on every
    // fill.
    if (_start == _buffer.size())
    {
        _buffer.clear();
        _start = 0;
    }
    else if (_start > maxLine)
    {
        _buffer.erase(0, _start);
        _start = 0;
    }
    char chunk[65536];
    // Blocks up to the 10 s receive timeout set in open; a timeout throws, while an orderly close
    // returns 0 and ends the stream here.
    const int n = _socket.receiveBytes(chunk, sizeof(chunk));
    if (n <= 0)
        return false;
    _buffer.append(chunk, static_cast<std::size_t>(n));
    _received += n;
    return true;
}

bool KeptConnection::readLine(std::string& line)
{
    for (;;)
    {
        const std::size_t end = _buffer.find('\n', _start);
        if (end != std::string::npos)
        {
            line.assign(_buffer, _start, end - _start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            _start = end + 1;
            return true;
        }
        // A line that grows past maxLine without a newline fails here rather than growing the
        // buffer without bound.
        if (_buffer.size() - _start > maxLine || !fill())
            return false;
    }
}

bool KeptConnection::skip(std::size_t count)
{
    while (count > 0)
    {
        if (_start == _buffer.size() && !fill())
            return false;
        const std::size_t taken = std::min(count, _buffer.size() - _start);
        _start += taken;
        count -= taken;
    }
    return true;
}

bool KeptConnection::skipChunks()
{
    std::string line;
    for (;;)
    {
        if (!readLine(line))
            return false;
        std::size_t size = 0;
        try
        {
            // The chunk size is hex, and stoul stops at a ';' extension: "1a;x" gives 26. A line
            // that is not hex fails the answer.
            size = std::stoul(line, nullptr, 16);
        }
        catch (const std::exception&)
        {
            return false;
        }
        if (size == 0)
            break;
        // Each chunk's data is followed by CRLF, which is read here as an empty line.
        if (!skip(size) || !readLine(line))
            return false;
    }
    // Trailers, then the empty line.
    while (readLine(line))
    {
        if (line.empty())
            return true;
    }
    return false;
}

std::string KeptConnection::readAnswer(bool& keep)
{
    keep = false;
    for (;;)
    {
        std::string line;
        if (!readLine(line))
            return _received == 0 ? "closed without answer" : "closed mid-answer";
        // The shortest valid status line, "HTTP/1.1 200", is 12 characters, so substr(9, 3) below
        // stays inside the line.
        if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0)
            return "bad status line";
        const bool http10 = line.compare(0, 8, "HTTP/1.0") == 0;
        const std::string status = line.substr(9, 3);
        long long length = -1;
        bool chunked = false;
        bool close = false;
        bool keepAlive = false;
        for (;;)
        {
            if (!readLine(line))
                return "closed mid-answer";
            if (line.empty())
                break;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string name = Poco::toLower(line.substr(0, colon));
            const std::string value = Poco::toLower(Poco::trim(line.substr(colon + 1)));
            // A value that is not a number makes stoll throw out of readAnswer; the catch in
            // exchange then turns it into "bad answer header" through failureOf.
            if (name == "content-length")
                length = std::stoll(value);
            else if (name == "transfer-encoding")
                chunked = value.find("chunked") != std::string::npos;
            else if (name == "connection")
            {
                close = value.find("close") != std::string::npos;
                keepAlive = value.find("keep-alive") != std::string::npos;
            }
        }
        if (status[0] == '1')
            continue; // an interim answer; the real one follows
        // HTTP/1.1 keeps the connection unless the answer says close; HTTP/1.0 keeps it only when
        // the answer asks for keep-alive.
        keep = !close && (!http10 || keepAlive);
        bool whole = true;
        if (chunked)
            whole = skipChunks();
        else if (length >= 0)
            whole = skip(static_cast<std::size_t>(length));
        else if (status != "204" && status != "304")
        {
            // No length: the answer ends with the connection, as the server's first
            // front sends it.
            keep = false;
            // Each fill's bytes are marked consumed at once, so fill keeps clearing the buffer
            // while the discarded body still counts in _received.
            _start = _buffer.size();
            while (fill())
                _start = _buffer.size();
        }
        if (!whole)
        {
            keep = false;
            return "closed mid-answer";
        }
        return status == "200" ? "" : "status " + status;
    }
}

std::string KeptConnection::exchange(const std::string& request, long& bytes)
{
    for (int attempt = 0;; ++attempt)
    {
        // Only a connection that was already open before this attempt may be resent on; a fresh
        // one that fails returns its error.
        const bool reused = _open;
        _received = 0;
        bool keep = false;
        std::string error;
        try
        {
            if (!_open)
                open();
            _socket.sendBytes(request.data(), static_cast<int>(request.size()));
            error = readAnswer(keep);
        }
        catch (...)
        {
            error = failureOf();
        }
        // The bytes of a failed attempt still count toward the caller's total.
        bytes += _received;
        if (!keep || !error.empty())
            close();
        // A kept connection the server closed while idle fails before any byte of an
        // answer: send again on a new one, once.
        if (reused && attempt == 0 && _received == 0 && error != "timeout")
            continue;
        return error;
    }
}

std::vector<std::string> KeptConnection::exchangeAll(const std::vector<std::string>& requests, long& bytes)
{
    std::vector<std::string> errors;
    std::string error;
    // errors holds one entry per request answered so far, so its size is the index of the first
    // request not yet answered.
    while (errors.size() < requests.size() && error.empty())
    {
        const bool reused = _open;
        _received = 0;
        try
        {
            if (!_open)
                open();
            std::string all;
            // Only the requests not yet answered are sent, so after a close the rest go again on
            // the new connection.
            for (std::size_t i = errors.size(); i < requests.size(); ++i)
                all += requests[i];
            _socket.sendBytes(all.data(), static_cast<int>(all.size()));
            bool keep = true;
            while (keep && errors.size() < requests.size() && error.empty())
            {
                error = readAnswer(keep);
                // A non-empty error is not pushed here; it ends both loops and fills the remaining
                // slots below.
                if (error.empty())
                    errors.push_back(error);
            }
            // The server closed after this answer, for example at its limit of requests per
            // connection; the outer loop reopens and sends the rest.
            if (!keep)
                close();
        }
        catch (...)
        {
            error = failureOf();
        }
        bytes += _received;
        // A kept connection the server closed while idle fails before any byte: once again.
        if (!error.empty() && reused && _received == 0 && error != "timeout")
        {
            close();
            error.clear();
        }
    }
    if (!error.empty())
    {
        close();
        // Every request still unanswered takes the last error.
        errors.resize(requests.size(), error);
    }
    return errors;
}
