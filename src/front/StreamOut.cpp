#include "StreamOut.h"

#include <cstdio>

namespace
{

// As many buffers as one write takes (asio gathers at most 64 into one system call).
constexpr std::size_t MOST_BUFFERS = 64;
const char CRLF[] = "\r\n";

// A run of buffers as a sequence asio can write without a copy of the list.
struct BufferRange
{
    const asio::const_buffer* pBegin;
    const asio::const_buffer* pEnd;
    const asio::const_buffer* begin() const { return pBegin; }
    const asio::const_buffer* end() const { return pEnd; }
};

} // namespace

void StreamOut::add(Piece piece)
{
    addBytes(piece->data(), piece->size());
    _payload += piece->size();
    _pieces.push_back(std::move(piece));
}

void StreamOut::addText(const std::string& text)
{
    addBytes(text.data(), text.size());
}

void StreamOut::addBytes(const char* pData, std::size_t size)
{
    // An empty chunk would end the stream.
    if (size == 0)
        return;
    if (_chunked)
    {
        Frame& frame = _frames.emplace_back();
        const int length = std::snprintf(frame.text, sizeof(frame.text), "%zx\r\n", size);
        _buffers.emplace_back(frame.text, static_cast<std::size_t>(length));
    }
    _buffers.emplace_back(pData, size);
    if (_chunked)
        _buffers.emplace_back(CRLF, sizeof(CRLF) - 1);
}

void StreamOut::writeTo(asio::ip::tcp::socket& socket, asio::error_code& error)
{
    const std::size_t end = std::min(_buffers.size(), _at + MOST_BUFFERS);
    const std::size_t wrote =
        socket.write_some(BufferRange{_buffers.data() + _at, _buffers.data() + end}, error);
    if (error)
        return;
    for (std::size_t left = wrote; left > 0;)
    {
        asio::const_buffer& buffer = _buffers[_at];
        if (buffer.size() > left)
        {
            buffer += left;
            break;
        }
        left -= buffer.size();
        ++_at;
    }
}

void StreamOut::clear()
{
    _pieces.clear();
    _frames.clear();
    _buffers.clear();
    _at = 0;
    _payload = 0;
}

std::size_t StreamOut::heldBytes() const
{
    // The pieces' bytes are the queue's, counted there until written.
    return _pieces.size() * sizeof(Piece) + _frames.size() * sizeof(Frame) +
           _buffers.capacity() * sizeof(asio::const_buffer);
}
