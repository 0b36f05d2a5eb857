/*
 * Sends a state string to the service manager as one datagram on a Unix socket named by
 * NOTIFY_SOCKET, either a path or an '@' abstract name. Failures go to standard error through
 * sayOnce. Off Linux the call does nothing.
 */
#include "ServiceNotify.h"

#ifdef __linux__

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Both states would fail for the same reason; one line is enough to tell the operator.
void sayOnce(const std::string& why)
{
    // Shared by every call under the lock: only a repeat of the last reason is silenced, so
    // reasons that alternate are each printed again.
    static std::mutex mutex;
    static std::string said;
    std::lock_guard<std::mutex> lock(mutex);
    if (why == said)
        return;
    said = why;
    std::cerr << "Cannot notify the service manager: " << why << std::endl;
}

std::string failed(const char* call, const char* name, int error)
{
    return std::string(call) + " " + name + ": " + std::strerror(error);
}

} // namespace

void notifyServiceManager(const char* state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    // Unset or empty means no service manager is listening, and that is not a failure.
    if (name == nullptr || *name == '\0')
        return;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // A path, or an abstract name written with a leading '@' (sent with a NUL there instead).
    if (name[0] != '/' && name[0] != '@')
    {
        sayOnce(std::string("NOTIFY_SOCKET is neither a socket path nor an abstract name: ") + name);
        return;
    }
    // A name exactly as long as sun_path is refused too.
    if (length >= sizeof(address.sun_path))
    {
        sayOnce(std::string("NOTIFY_SOCKET is too long for a socket address: ") + name);
        return;
    }
    std::memcpy(address.sun_path, name, length);
    // The '@' becomes the leading NUL of an abstract name.
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    // Only the copied bytes count, with no trailing NUL: "@x" gives the offset plus 2, a name of
    // NUL then 'x'.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        sayOnce(failed("socket for", name, errno));
        return;
    }
    const std::size_t size = std::strlen(state);
    ssize_t sent;
    // Retried only when a signal interrupts the call; MSG_NOSIGNAL keeps a failed send from
    // raising SIGPIPE.
    do
        sent = ::sendto(fd, state, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        addressLength);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        sayOnce(failed("sendto", name, errno));
    else if (static_cast<std::size_t>(sent) != size)
        sayOnce(std::string("sendto ") + name + ": datagram cut short");
    // The socket is closed on every path after it was opened; a close error is only reported.
    if (::close(fd) != 0)
        sayOnce(failed("close", name, errno));
}

#else

void notifyServiceManager(const char*) {}

#endif
