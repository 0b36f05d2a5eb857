#pragma once

#include "FrontLimits.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Types.h>
#include <string>
#include <string_view>

// Reads one request from the bytes a connection receives, in whatever pieces they come.
// Only bytes it has checked reach the library's header parser: the header must end
// within the caps on its size and its fields, its lines end in LF or CRLF, and leading
// empty lines are skipped.
// The body is framed by Content-Length, by chunks, or (for a POST or PUT without
// either) by the end of the connection, and kept whole in memory.
class RequestReader
{
public:
    enum class State
    {
        Head,      // the header is still coming
        Admitting, // the header is parsed and waits to be admitted; see admit()
        Body,      // the request is admitted; the body is still coming
        Done,      // a whole request
        Refused    // see status() and reason()
    };

    RequestReader(const FrontLimits& limits, Poco::Net::HTTPRequest& request);

    // Takes what it needs of the bytes and returns how many it took: the rest belongs
    // to the next request.
    std::size_t feed(const char* data, std::size_t size);
    // The header is admitted: the body may be read. A body announced larger than the
    // limit is refused here, once the password has had its say.
    void admit();
    // The client has ended its sending side.
    void clientEnded();

    State state() const { return _state; }
    // Whether any byte of this request has come, blank lines before it included.
    bool started() const { return _started; }
    // The header is in and asks for 100 Continue before a body that has not begun.
    bool awaitsContinue() const;
    // Only once Done.
    std::string& body() { return _body; }
    // Memory held for the request being read.
    std::size_t heldBytes() const { return _head.capacity() + _body.capacity() + _line.capacity(); }

    int status() const { return _status; }
    const std::string& reason() const { return _reason; }

private:
    enum class Framing
    {
        None,
        Length,
        Chunked,
        ToClose
    };
    enum class Chunk
    {
        Size,
        Data,
        DataEnd,
        Trailer
    };

    std::size_t feedHead(const char* data, std::size_t size);
    std::size_t feedBody(const char* data, std::size_t size);
    std::size_t feedChunks(const char* data, std::size_t size);
    // Checks the header text line by line as it arrives; false once refused.
    bool scanHead();
    // The line just scanned continues the field before it (an obsolete fold): joined to it
    // with spaces. Within what was scanned, so the header's size is unchanged.
    void unfold();
    // Whether the field ending at end is one the parser reads.
    bool fieldFits(std::size_t end);
    void parseHead();
    void chooseFraming();
    // Takes one line of chunk framing from data; false while it is incomplete.
    bool takeLine(const char* data, std::size_t size, std::size_t& at, std::string& line);
    void chunkSize(const std::string& line);
    void refuse(int status, std::string reason);

    const FrontLimits& _limits;
    Poco::Net::HTTPRequest& _request;
    State _state = State::Head;
    bool _started = false;
    std::size_t _skipped = 0; // empty lines before the request line
    std::string _head;
    std::size_t _scanned = 0;   // bytes of _head already checked
    std::size_t _lineStart = 0; // start of the line being checked
    bool _methodEnded = false;
    std::size_t _fields = 0;
    std::size_t _valueStart = 0; // of the field being scanned, its folded lines joined
    Framing _framing = Framing::None;
    Poco::UInt64 _left = 0; // Length: body bytes still to come; Chunked: of this chunk
    Chunk _chunk = Chunk::Size;
    std::string _line; // a chunk line still arriving
    std::size_t _trailerBytes = 0;
    std::string _body;
    int _status = 0;
    std::string _reason;
};
