/*
 * Encodes a MessagePost into the versioned little-endian layout and decodes it back. Reader walks
 * the bytes forward and fails as soon as a field would run past the end or past its limit.
 * readMessage gives a post only when every byte is used exactly, so a trailing byte or an unknown
 * version gives nothing.
 */
#include "MessageWire.h"

#include <Poco/Types.h>

namespace
{

constexpr unsigned char VERSION = 1;

// Writes the low bytes of value, least significant first: put(out, 300, 2) appends 0x2C, then
// 0x01.
void put(std::string& out, Poco::UInt64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads from a message's bytes, refusing to go past their end.
class Reader
{
public:
    Reader(const char* data, std::size_t size) : _data(data), _size(size) {}

    bool number(int bytes, Poco::UInt64& value)
    {
        // Compared as the bytes left, _size - _at, which cannot underflow because _at never passes
        // _size.
        if (_size - _at < static_cast<std::size_t>(bytes))
            return false;
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= Poco::UInt64(static_cast<unsigned char>(_data[_at + i])) << (8 * i);
        _at += static_cast<std::size_t>(bytes);
        return true;
    }
    // A length of lengthBytes, then that many bytes, at most most of them.
    bool text(int lengthBytes, std::size_t most, std::string& value)
    {
        Poco::UInt64 length = 0;
        // The length is checked against most and against the bytes left before any cast, so a huge
        // length field can neither wrap nor overrun.
        if (!number(lengthBytes, length) || length > most || _size - _at < length)
            return false;
        value.assign(_data + _at, static_cast<std::size_t>(length));
        _at += static_cast<std::size_t>(length);
        return true;
    }
    bool atEnd() const { return _at == _size; }

private:
    const char* _data;
    std::size_t _size;
    std::size_t _at = 0;
};

} // namespace

std::string writeMessage(const MessagePost& post)
{
    // The route caps names and text far below these widths.
    std::string out;
    out.reserve(1 + 2 + post.from.size() + 3 + (post.to ? post.to->size() : 0) + 4 + post.text.size());
    out.push_back(static_cast<char>(VERSION));
    put(out, post.from.size(), 2);
    out += post.from;
    out.push_back(post.to ? 1 : 0);
    put(out, post.to ? post.to->size() : 0, 2);
    if (post.to)
        out += *post.to;
    put(out, post.text.size(), 4);
    out += post.text;
    return out;
}

std::optional<MessagePost> readMessage(const char* data, std::size_t size, std::size_t maxNameBytes,
                                       std::size_t maxTextBytes)
{
    Reader reader(data, size);
    Poco::UInt64 version = 0;
    Poco::UInt64 hasTo = 0;
    MessagePost post;
    std::string to;
    // To's length is read even when hasTo is 0, because writeMessage always writes it. A hasTo
    // above 1 is refused.
    if (!reader.number(1, version) || version != VERSION || !reader.text(2, maxNameBytes, post.from) ||
        !reader.number(1, hasTo) || hasTo > 1 || !reader.text(2, maxNameBytes, to) ||
        !reader.text(4, maxTextBytes, post.text) || !reader.atEnd())
        return std::nullopt;
    // A message for every bot must carry an empty To, so a 0 flag followed by a name is refused.
    if (hasTo)
        post.to = std::move(to);
    else if (!to.empty())
        return std::nullopt;
    return post;
}
