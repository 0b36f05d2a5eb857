/*
 * Before reading the socket, this serves the bytes the front already read from the client. After
 * that it reads and writes the descriptor without blocking first. The beforeWaiting hook is called
 * only when a call would have to wait, and the library's blocking call then finishes the work.
 * sendNow writes an answer's header and body in one sendmsg and keeps whatever did not go, for the
 * front to send later.
 */
#include "ConnectionSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

ConnectionSocket::ConnectionSocket(int fd, std::string received, const Poco::Net::SocketAddress& peer,
                                   const Poco::Net::SocketAddress& local, std::function<void()> beforeWaiting)
    : Poco::Net::StreamSocketImpl(fd), _early(std::move(received)), _received(_early.size()), _peer(peer),
      _local(local), _beforeWaiting(std::move(beforeWaiting))
{
}

int ConnectionSocket::receiveBytes(void* buffer, int length, int flags)
{
    // The constructor already counts the early bytes in _received, so they are not added again on
    // this path.
    if (_at < _early.size() && length > 0)
    {
        // This copies at most what the caller asked for. For example, 300 early bytes with _at at
        // 200 and a length of 4096 return 100, and the next call reads the socket.
        const std::size_t n = std::min(_early.size() - _at, static_cast<std::size_t>(length));
        std::memcpy(buffer, _early.data() + _at, n);
        _at += n;
        return static_cast<int>(n);
    }
    // What has arrived is taken without waiting; only a read that must wait calls the hook.
    ssize_t n = ::recv(sockfd(), buffer, static_cast<std::size_t>(length), flags | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
        if (_beforeWaiting)
            _beforeWaiting();
        n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    }
    else if (n < 0)
    {
        n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags); // raises the library's error
    }
    // A read of zero bytes for a nonzero length means the client has ended its sending side; a
    // zero-length request says nothing about that.
    if (n > 0)
        _received += static_cast<std::size_t>(n);
    else if (n == 0 && length > 0)
        _sawEnd = true;
    return static_cast<int>(n);
}

int ConnectionSocket::sendBytes(const void* buffer, int length, int flags)
{
    const ssize_t n =
        ::send(sockfd(), buffer, static_cast<std::size_t>(length), flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == length)
        return length;
    // A failed write counts as 0 sent. The remainder goes through the library's blocking call
    // after the hook: 1000 bytes with 600 written leaves 400, sent from offset 600.
    const int sent = n > 0 ? static_cast<int>(n) : 0;
    if (_beforeWaiting)
        _beforeWaiting();
    return sent + Poco::Net::StreamSocketImpl::sendBytes(static_cast<const char*>(buffer) + sent,
                                                         length - sent, flags);
}

int ConnectionSocket::release()
{
    // The descriptor is detached from this object before it is returned.
    const int fd = sockfd();
    reset();
    return fd;
}

void ConnectionSocket::sendNow(std::string head, std::string body)
{
    // The flag is set before anything is written, so even a client that is gone counts as
    // answered.
    _answered = true;
    iovec parts[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(sockfd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return; // the client is gone; nothing is left to send
    // With a 200-byte head and a 1000-byte body, 500 sent drops the first 300 body bytes and keeps
    // 700. With 150 sent, the head's last 50 bytes and the whole body are kept. On EAGAIN, sent is
    // 0 and everything is kept.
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
