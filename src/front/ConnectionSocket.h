#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <functional>
#include <string>

// An accepted connection as the HTTP library sees it. The bytes the server front read
// before the request was handed over (the whole header, often the body too) are served
// first; the addresses come from accept, so asking for them costs no system call.
class ConnectionSocket : public Poco::Net::StreamSocketImpl
{
public:
    ConnectionSocket(int fd, std::string received, const Poco::Net::SocketAddress& peer,
                     const Poco::Net::SocketAddress& local, std::function<void()> beforeWaiting);

    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    Poco::Net::SocketAddress peerAddress() override { return _peer; }
    Poco::Net::SocketAddress address() override { return _local; }

    // Bytes taken from the client so far, and whether it has ended its sending side.
    std::size_t received() const { return _received; }
    bool sawEnd() const { return _sawEnd; }

    // Sends what it can at once without waiting; the rest stays here for the front to
    // send as the client reads, so a slow reader never holds a thread.
    void sendNow(std::string head, std::string body);
    bool answered() const { return _answered; }
    std::string takeUnsent() { return std::move(_unsent); }

    // Hands the descriptor back to the front, which closes it when it is done with it.
    int release();

private:
    std::string _early;
    std::size_t _at = 0;
    std::size_t _received;
    bool _sawEnd = false;
    bool _answered = false;
    std::string _unsent;
    Poco::Net::SocketAddress _peer;
    Poco::Net::SocketAddress _local;
    // Called before a read or write that may wait on the client, so the server can keep
    // a thread free for others while this one waits.
    std::function<void()> _beforeWaiting;
};
