/*
 * Wraps an already accepted descriptor: it first replays the bytes read before it was made, then
 * reads the descriptor, counting bytes and noting the client's end. sendNow writes a head and body
 * in one nonblocking call and keeps what did not go; release hands the descriptor back without
 * closing it.
 */
#include "ConnectionSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

// _received starts at the replayed bytes, so it counts every byte of the connection.
ConnectionSocket::ConnectionSocket(int fd, std::string received, const Poco::Net::SocketAddress& peer,
                                   const Poco::Net::SocketAddress& local)
    : Poco::Net::StreamSocketImpl(fd), _early(std::move(received)), _received(_early.size()), _peer(peer),
      _local(local)
{
}

int ConnectionSocket::receiveBytes(void* buffer, int length, int flags)
{
    if (_at < _early.size() && length > 0)
    {
        // Replayed bytes are served without touching the descriptor, at most length per call.
        const std::size_t n = std::min(_early.size() - _at, static_cast<std::size_t>(length));
        std::memcpy(buffer, _early.data() + _at, n);
        _at += n;
        return static_cast<int>(n);
    }
    const int n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (n > 0)
        _received += static_cast<std::size_t>(n);
    else if (n == 0 && length > 0)
        _sawEnd = true;
    return n;
}

int ConnectionSocket::release()
{
    const int fd = sockfd();
    // reset forgets the descriptor, so the caller holds it from here on.
    reset();
    return fd;
}

void ConnectionSocket::sendNow(std::string head, std::string body)
{
    _answered = true;
    iovec parts[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // MSG_DONTWAIT never blocks a serving thread, and MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE.
    const ssize_t n = ::sendmsg(sockfd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return; // the client is gone; nothing is left to send
    // With a 100-byte head and a 500-byte body, 150 sent leaves the last 450 body bytes; 40 sent
    // leaves 60 head bytes and then the whole body.
    if (sent >= head.size())
    {
        body.erase(0, sent - head.size());
        _unsent = std::move(body);
    }
    else
    {
        _unsent = head.substr(sent) + body;
    }
}
