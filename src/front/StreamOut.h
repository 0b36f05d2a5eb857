#pragma once

#include <asio.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// A stream's pieces on their way out, written from the shared bytes themselves: the chunk
// framing lies beside them, so a piece that many streams hold is never copied per stream
// and a client that reads slowly holds references, not bytes of its own.
class StreamOut
{
public:
    using Piece = std::shared_ptr<const std::string>;

    explicit StreamOut(bool chunked = false) : _chunked(chunked) {}

    void add(Piece piece);
    // Text that outlives the write (the stream's own ping and overflow texts).
    void addText(const std::string& text);
    bool chunked() const { return _chunked; }
    bool empty() const { return _at == _buffers.size(); }
    // The bytes of the pieces added, framing aside: what the queue gives back once written.
    std::size_t payload() const { return _payload; }
    // One write of what is left, as many pieces at once as the system takes.
    void writeTo(asio::ip::tcp::socket& socket, asio::error_code& error);
    void clear();
    std::size_t heldBytes() const;

private:
    struct Frame
    {
        char text[20];
    };
    void addBytes(const char* pData, std::size_t size);

    bool _chunked;
    std::deque<Piece> _pieces;
    std::deque<Frame> _frames; // a deque: a buffer's pointer into it stays put as it grows
    std::vector<asio::const_buffer> _buffers;
    std::size_t _at = 0; // the first buffer not yet written whole
    std::size_t _payload = 0;
};
