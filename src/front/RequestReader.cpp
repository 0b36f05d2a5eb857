/*
 * Takes one request's bytes as they arrive and moves through the states Head, Admitting, Body,
 * then Done or Refused. The header is gathered and scanned line by line against the limits before
 * Poco's parser sees it. After parsing, the reader stops in Admitting until admit() is called, so
 * a gate can judge the header before any body byte is stored. The body is then framed by
 * Content-Length, by chunks, or by the client closing. feed() returns how many bytes it took, so
 * the caller keeps the rest for the next request. Any refuse() makes Refused final, with its
 * status and reason kept.
 */
#include "RequestReader.h"

#include <Poco/Exception.h>
#include <Poco/MemoryStream.h>
#include <Poco/String.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

namespace
{

// The characters of a method name (a token); anything else on the first line before its
// first blank, say a TLS handshake, is no HTTP request.
bool tokenChar(char c)
{
    static const std::string others = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           others.find(c) != std::string::npos;
}

// The target of a request line of three words (METHOD TARGET HTTP/x.y) apart by blanks, as
// the parser splits it; nothing for another line. A target with a blank in it would be
// read as its first word.
std::optional<std::string_view> requestTarget(std::string_view line)
{
    static constexpr std::string_view blanks = " \t\v\f";
    std::string_view words[3];
    std::size_t count = 0;
    for (std::size_t at = line.find_first_not_of(blanks); at != std::string_view::npos;
         at = line.find_first_not_of(blanks, at))
    {
        // find_first_of gives npos for the last word; min turns that into the line's end, so the
        // last word ends there.
        const std::size_t end = std::min(line.find_first_of(blanks, at), line.size());
        // A fourth word makes this no request line, and the check comes before the store, so the
        // three-slot array is never overrun.
        if (count == 3)
            return std::nullopt;
        words[count++] = line.substr(at, end - at);
        at = end;
    }
    const std::string_view version = words[2];
    // For "GET /a HTTP/1.1" the words are GET, /a and HTTP/1.1, which is 8 characters with digits
    // around the dot, so "/a" is returned.
    if (count != 3 || version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[7])))
        return std::nullopt;
    return words[1];
}

bool isMethod(const Poco::Net::HTTPRequest& request, const std::string& method)
{
    return request.getMethod() == method;
}

} // namespace

RequestReader::RequestReader(const FrontLimits& limits, Poco::Net::HTTPRequest& request)
    : _limits(limits), _request(request)
{
}

std::size_t RequestReader::feed(const char* data, std::size_t size)
{
    // A header that ends in this call leaves the state Admitting, not Body, so its trailing bytes
    // are not taken here; they come back after admit().
    std::size_t taken = 0;
    if (_state == State::Head)
        taken = feedHead(data, size);
    if (_state == State::Body && taken < size)
        taken += feedBody(data + taken, size - taken);
    return taken;
}

std::size_t RequestReader::feedHead(const char* data, std::size_t size)
{
    std::size_t at = 0;
    if (size > 0)
        _started = true;
    // Empty lines before the request line are allowed, and count against the cap.
    if (_head.empty())
    {
        while (at < size && (data[at] == '\n' || data[at] == '\r'))
            ++at;
        _skipped += at;
        if (_skipped > _limits.headerBytes)
        {
            refuse(431, "Request header larger than " + std::to_string(_limits.headerBytes) + " bytes");
            return size;
        }
    }
    // The bytes may run past the header's end; the surplus is handed back below.
    _head.append(data + at, size - at);
    if (!scanHead())
        return size;
    if (_state == State::Head)
    {
        if (_head.size() + _skipped > _limits.headerBytes)
            refuse(431, "Request header larger than " + std::to_string(_limits.headerBytes) + " bytes");
        return size;
    }
    // The header ended inside these bytes; what follows is the body or the next request.
    const std::size_t rest = _head.size() - _scanned;
    _head.resize(_scanned);
    if (_head.size() + _skipped > _limits.headerBytes)
    {
        refuse(431, "Request header larger than " + std::to_string(_limits.headerBytes) + " bytes");
        return size;
    }
    parseHead();
    return size - rest;
}

bool RequestReader::scanHead()
{
    // The scan resumes at _scanned, so bytes checked in earlier calls are not checked again.
    for (; _scanned < _head.size(); ++_scanned)
    {
        if (_scanned + _skipped >= _limits.headerBytes)
        {
            refuse(431, "Request header larger than " + std::to_string(_limits.headerBytes) + " bytes");
            return false;
        }
        const char c = _head[_scanned];
        if (c == '\r')
        {
            // Returning before the increment leaves _scanned on this CR, so the next call checks
            // it again with its next byte.
            if (_scanned + 1 == _head.size())
                return true; // its line feed has not come yet
            if (_head[_scanned + 1] != '\n')
            {
                refuse(400, "Bad request header: a line ends in a bare carriage return");
                return false;
            }
            continue;
        }
        if (c == '\0')
        {
            refuse(400, "Bad request header: a NUL byte");
            return false;
        }
        if (c != '\n')
        {
            // Up to the first space, the first line must be a method token.
            if (_lineStart == 0 && !_methodEnded && c == ' ')
                _methodEnded = true;
            else if (_lineStart == 0 && !_methodEnded && !tokenChar(c))
            {
                refuse(400, "Bad request line: not an HTTP request");
                return false;
            }
            continue;
        }
        std::size_t end = _scanned;
        if (end > _lineStart && _head[end - 1] == '\r')
            --end;
        // Leading blank lines were kept out of _head, so the request line always starts at
        // position zero.
        const std::string_view line(_head.data() + _lineStart, end - _lineStart);
        if (_lineStart == 0)
        {
            const std::optional<std::string_view> target = requestTarget(line);
            if (!target)
            {
                refuse(400, "Bad request line: expected METHOD TARGET HTTP/x.y");
                return false;
            }
            if (target->size() > _limits.targetBytes)
            {
                refuse(414, "Request target longer than " + std::to_string(_limits.targetBytes) + " bytes");
                return false;
            }
        }
        else if (line.empty())
        {
            // Moving past the line feed makes _scanned the header's full length, which feedHead()
            // uses to split off the rest.
            ++_scanned;
            _state = State::Body;
            return true;
        }
        else if (line.front() != ' ' && line.front() != '\t')
        {
            if (line.find(':') == std::string_view::npos)
            {
                refuse(400, "Bad request header: a line without a colon");
                return false;
            }
            // Counted here, before the parser's collection (whose every insert walks the
            // fields before it) ever sees them.
            if (++_fields > _limits.headerFields)
            {
                refuse(431,
                       "Request header with more than " + std::to_string(_limits.headerFields) + " fields");
                return false;
            }
            const std::size_t colon = _lineStart + line.find(':');
            if (colon - _lineStart > _limits.fieldNameBytes)
            {
                refuse(431, "Request header field name longer than " +
                                std::to_string(_limits.fieldNameBytes) + " bytes");
                return false;
            }
            // The start is kept across folded lines, so a folded value is measured from its first
            // character to the end of its last line.
            _valueStart = colon + 1;
            if (!fieldFits(end))
                return false;
        }
        else if (_fields > 0)
        {
            unfold();
            if (!fieldFits(end))
                return false;
        }
        // The next line starts right after this line feed.
        _lineStart = _scanned + 1;
    }
    return true;
}

bool RequestReader::fieldFits(std::size_t end)
{
    // As the parser reads a value: from its first character past the blanks after the
    // colon, to the end of its last folded line.
    while (_valueStart < end && (_head[_valueStart] == ' ' || _head[_valueStart] == '\t'))
        ++_valueStart;
    // Example: "X: ab" folded by "\t cd" is, after unfold(), "ab" followed by four spaces and
    // "cd": eight bytes.
    if (end - _valueStart <= _limits.fieldValueBytes)
        return true;
    refuse(431, "Request header field longer than " + std::to_string(_limits.fieldValueBytes) + " bytes");
    return false;
}

void RequestReader::unfold()
{
    // The line break before it and its leading blanks become spaces, so the parser reads one
    // line whose value starts after the blanks (" secret" would not be the password).
    std::size_t at = _lineStart - 1;
    // _lineStart - 1 is the line feed ending the line before; it and a carriage return before it
    // become spaces.
    _head[at] = ' ';
    if (at > 0 && _head[at - 1] == '\r')
        _head[at - 1] = ' ';
    for (at = _lineStart; at < _scanned && (_head[at] == ' ' || _head[at] == '\t'); ++at)
        _head[at] = ' ';
}

void RequestReader::parseHead()
{
    try
    {
        Poco::MemoryInputStream in(_head.data(), _head.size());
        // The scan has counted the fields already; the parser's own count is the same cap.
        _request.setFieldLimit(static_cast<int>(_limits.headerFields));
        _request.read(in);
    }
    catch (const Poco::Exception& exc)
    {
        refuse(400, "Bad request header: " + exc.displayText());
        return;
    }
    // The raw header is no longer needed once parsed, so its memory is released before the body is
    // read.
    _head.clear();
    _head.shrink_to_fit();
    chooseFraming();
    // chooseFraming() may have refused; only when the state is still Body does the reader wait for
    // admit().
    if (_state == State::Body)
        _state = State::Admitting;
}

void RequestReader::admit()
{
    // Called by the owner when the gate lets the request in; in any other state it does nothing.
    if (_state != State::Admitting)
        return;
    _state = State::Body;
    if (_framing == Framing::Length)
    {
        // A declared length over the cap is refused before any body byte is stored.
        if (_left > _limits.bodyBytes)
        {
            refuse(413, "Body larger than " + std::to_string(_limits.bodyBytes) + " bytes");
            return;
        }
        // Memory follows what arrives, not what a header promises.
        _body.reserve(static_cast<std::size_t>(std::min<Poco::UInt64>(_left, 64 * 1024)));
        if (_left == 0)
            _state = State::Done;
    }
    else if (_framing == Framing::None)
    {
        // Requests with no body are complete as soon as they are admitted.
        _state = State::Done;
    }
}

void RequestReader::chooseFraming()
{
    int lengths = 0;
    std::string length;
    // Every field is counted, not just the first, because the collection can hold the same name
    // more than once.
    for (const auto& [name, value] : _request)
    {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0)
        {
            ++lengths;
            length = value;
        }
    }
    int encodings = 0;
    bool chunkedOnly = true;
    for (const auto& [name, value] : _request)
    {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING) == 0)
        {
            ++encodings;
            // A value such as "gzip, chunked" does not equal "chunked" after trimming, so it is
            // refused.
            chunkedOnly = chunkedOnly && Poco::icompare(Poco::trim(value), "chunked") == 0;
        }
    }
    if (encodings > 0)
    {
        if (lengths > 0)
        {
            refuse(400, "Bad request header: both Transfer-Encoding and Content-Length");
            return;
        }
        // Every field counts: a second one could name another coding, or chunk twice.
        if (encodings > 1 || !chunkedOnly)
        {
            refuse(400, "Bad request header: a Transfer-Encoding other than one chunked");
            return;
        }
        _framing = Framing::Chunked;
        return;
    }
    if (lengths > 1)
    {
        refuse(400, "Bad request header: more than one Content-Length");
        return;
    }
    if (lengths == 1)
    {
        if (length.empty() ||
            !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
        {
            refuse(400, "Bad request header: Content-Length \"" + length.substr(0, 40) +
                            "\" is not a whole number");
            return;
        }
        // Past 18 digits (leading zeros aside) it is past any limit: admit() refuses it as too large.
        const std::size_t first = std::min(length.find_first_not_of('0'), length.size());
        // Example: "000123" gives first 3 and parses "0123" as 123; "0000" has no non-zero digit,
        // so first is 4 and the leading "0" keeps the empty rest parsable as 0.
        _left = length.size() - first > 18 ? std::numeric_limits<Poco::UInt64>::max()
                                           : std::stoull("0" + length.substr(first));
        _framing = Framing::Length;
        return;
    }
    using Poco::Net::HTTPRequest;
    if (isMethod(_request, HTTPRequest::HTTP_POST) || isMethod(_request, HTTPRequest::HTTP_PUT))
    {
        // A bot that sends neither length nor chunks ends its report by ending its side.
        _framing = Framing::ToClose;
        return;
    }
    // Any other method with neither length nor chunks is taken to have no body.
    _framing = Framing::None;
}

std::size_t RequestReader::feedBody(const char* data, std::size_t size)
{
    switch (_framing)
    {
    case Framing::Length:
    {
        // Bytes past the declared length are not taken; they start the next request.
        const std::size_t take = static_cast<std::size_t>(std::min<Poco::UInt64>(_left, size));
        _body.append(data, take);
        _left -= take;
        if (_left == 0)
            _state = State::Done;
        return take;
    }
    case Framing::ToClose:
        // Every byte is taken, and the cap is checked after the append.
        _body.append(data, size);
        if (_body.size() > _limits.bodyBytes)
            refuse(413, "Body larger than " + std::to_string(_limits.bodyBytes) + " bytes");
        return size;
    case Framing::Chunked:
        return feedChunks(data, size);
    case Framing::None:
        break;
    }
    return 0;
}

std::size_t RequestReader::feedChunks(const char* data, std::size_t size)
{
    std::size_t at = 0;
    // The loop ends once the body is Done or Refused, so bytes after the last trailer line are
    // handed back untaken.
    while (at < size && _state == State::Body)
    {
        switch (_chunk)
        {
        case Chunk::Size:
            if (!takeLine(data, size, at, _line))
                return at;
            // A size line split across calls builds up in _line until its line feed comes.
            chunkSize(_line);
            _line.clear();
            break;
        case Chunk::Data:
        {
            const std::size_t take = static_cast<std::size_t>(std::min<Poco::UInt64>(_left, size - at));
            _body.append(data + at, take);
            at += take;
            _left -= take;
            if (_left == 0)
                _chunk = Chunk::DataEnd;
            break;
        }
        case Chunk::DataEnd:
            if (!takeLine(data, size, at, _line))
                return at;
            // The data must be followed by an empty line; anything else there means more data than
            // the size announced.
            if (!_line.empty())
                refuse(400, "Bad chunked body: a chunk longer than its size");
            _chunk = Chunk::Size;
            break;
        case Chunk::Trailer:
            if (!takeLine(data, size, at, _line))
                return at;
            // Each trailer line plus its line break counts against the header cap; the empty line
            // ends the body.
            _trailerBytes += _line.size() + 2;
            if (_trailerBytes > _limits.headerBytes)
                refuse(431, "Trailer larger than " + std::to_string(_limits.headerBytes) + " bytes");
            else if (_line.empty())
                _state = State::Done;
            _line.clear();
            break;
        }
    }
    return at;
}

bool RequestReader::takeLine(const char* data, std::size_t size, std::size_t& at, std::string& line)
{
    const char* end = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t stop = end ? static_cast<std::size_t>(end - data) : size;
    // Without a line feed everything is added to line and false is returned, so the caller stops
    // and continues the line on its next call.
    line.append(data + at, stop - at);
    at = end ? stop + 1 : size;
    // The length is checked before the line feed is looked for, so an endless line is refused once
    // it passes 1024 bytes instead of being kept.
    if (line.size() > 1024)
    {
        refuse(400, "Bad chunked body: a framing line over 1024 bytes");
        return false;
    }
    if (!end)
        return false;
    // A bare line feed also ends a line; a carriage return before it is dropped.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

void RequestReader::chunkSize(const std::string& line)
{
    // Chunk extensions after a semicolon are dropped: "1a;x=1" gives "1a", which is 26 bytes.
    const std::string digits = Poco::trim(line.substr(0, line.find(';')));
    // At most 15 hex digits keeps the size under 2^60, so neither stoull nor the sum with
    // _body.size() can overflow.
    if (digits.empty() || digits.size() > 15 || !std::all_of(digits.begin(), digits.end(), ::isxdigit))
    {
        refuse(400, "Bad chunked body: a chunk size that is not a hexadecimal number");
        return;
    }
    _left = std::stoull(digits, nullptr, 16);
    if (_body.size() + _left > _limits.bodyBytes)
    {
        refuse(413, "Body larger than " + std::to_string(_limits.bodyBytes) + " bytes");
        return;
    }
    // A zero-size chunk ends the data, and the trailer lines come next.
    _chunk = _left == 0 ? Chunk::Trailer : Chunk::Data;
}

void RequestReader::clientEnded()
{
    switch (_state)
    {
    case State::Head:
        // A close before any byte is a quiet end; the state stays Head and nothing is refused.
        if (_started)
            refuse(400, "Bad request: the connection ended before the header did");
        break;
    case State::Admitting:
        break;
    case State::Body:
        // Only a body framed by the close is completed by it; a length or a chunked body cut short
        // is refused.
        if (_framing == Framing::ToClose)
            _state = State::Done;
        else
            refuse(400, "Bad request: the body ended before its announced end");
        break;
    default:
        break;
    }
}

bool RequestReader::awaitsContinue() const
{
    // True only before the body begins: nothing stored, no partial chunk-size line, HTTP/1.1, and
    // an Expect: 100-continue field.
    return _state == State::Body && _body.empty() && _chunk == Chunk::Size && _line.empty() &&
           _request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1 && _request.getExpectContinue();
}

void RequestReader::refuse(int status, std::string reason)
{
    // No branch of feed() runs in Refused, so from here the reader takes no more bytes.
    _state = State::Refused;
    _status = status;
    _reason = std::move(reason);
}
