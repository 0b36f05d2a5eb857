/*
 * Collects a handler's answer in memory instead of on a socket. Text written through send() is
 * appended to _body, while a buffer or a moved string replaces it, and a shared string stands in
 * for it. Asking to answer later or to stream swaps the body for a HeldAnswer. Every path sets
 * _sent, which tells the front that the handler has answered.
 */
#include "BufferedResponse.h"

#include "HeldAnswer.h"

#include <Poco/Exception.h>

// _stream writes through _appender into _body. Members are built in declaration order, so _body
// exists before either of them.
BufferedResponse::BufferedResponse() : _appender(_body), _stream(&_appender) {}

std::ostream& BufferedResponse::send()
{
    _sent = true;
    return _stream;
}

void BufferedResponse::sendFile(const std::string& path, const std::string&)
{
    throw Poco::NotImplementedException("sending a file", path);
}

void BufferedResponse::sendBuffer(const void* pBuffer, std::size_t length)
{
    _sent = true;
    _body.assign(static_cast<const char*>(pBuffer), length);
    // Dropping the shared pointer makes _body the bytes that are sent.
    _pShared.reset();
}

void BufferedResponse::sendBody(std::string&& body)
{
    _sent = true;
    _body = std::move(body);
    _pShared.reset();
}

std::string BufferedResponse::takeRoom()
{
    // Hands out _body's capacity as an empty string to write into. Clearing the moved-from _body
    // leaves it defined as empty.
    std::string room = std::move(_body);
    room.clear();
    _body.clear();
    return room;
}

void BufferedResponse::giveRoom(std::string room)
{
    // Cleared but not shrunk, so the next answer reuses this capacity.
    room.clear();
    _body = std::move(room);
}

void BufferedResponse::sendShared(std::shared_ptr<const std::string> pBody)
{
    _sent = true;
    // Keeps _body's capacity while the shared bytes are sent instead.
    _body.clear();
    _pShared = std::move(pBody);
}

std::shared_ptr<LaterAnswer> BufferedResponse::answerLater(std::chrono::milliseconds wait,
                                                           std::optional<std::string> fallback)
{
    _sent = true;
    // A wait may be long: it holds no room for an answer it does not write.
    std::string().swap(_body);
    _pHeld = std::make_shared<HeldAnswer>(wait, std::move(fallback));
    return _pHeld;
}

std::shared_ptr<AnswerStream> BufferedResponse::stream(AnswerStream::Options options)
{
    _sent = true;
    std::string().swap(_body);
    _pHeld = std::make_shared<HeldAnswer>(std::move(options), _streamsEnded);
    return _pHeld;
}

void BufferedResponse::redirect(const std::string& uri, HTTPStatus status)
{
    setStatusAndReason(status);
    set("Location", uri);
    // Only the status and one header field are sent; no body is written.
    _sent = true;
}

void BufferedResponse::requireAuthentication(const std::string& realm)
{
    setStatusAndReason(HTTP_UNAUTHORIZED);
    set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    _sent = true;
}

BufferedResponse::Appender::int_type BufferedResponse::Appender::overflow(int_type c)
{
    // EOF is not stored, and not_eof reports success for it as well.
    if (c != traits_type::eof())
        _out.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
}

std::streamsize BufferedResponse::Appender::xsputn(const char* data, std::streamsize size)
{
    // Never short: every byte is appended, and the string grows as needed.
    _out.append(data, static_cast<std::size_t>(size));
    return size;
}
