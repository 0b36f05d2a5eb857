// The server notifies a service manager on Linux only (systemd's Type=notify); the test's
// manager also listens on an abstract name, which only Linux has.
#ifdef __linux__

#include "TestBinary.h"
#include "TestHttp.h"
#include "app/Config.h"

#include <Poco/Process.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// What systemd listens on for Type=notify: a datagram socket at a path or an abstract name ('@').
class NotifySocket
{
public:
    // Binds a datagram socket to name. A leading '@' is replaced with the NUL byte that marks a
    // Linux abstract name. The length given to bind counts only the name's bytes, so no trailing
    // NUL becomes part of an abstract address.
    explicit NotifySocket(const std::string& name) : _name(name)
    {
        // SOCK_CLOEXEC keeps this descriptor out of any program the test process execs, such as
        // the server.
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        if (::bind(_fd, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0)
            throw std::runtime_error("bind " + name + ": " + std::strerror(errno));
    }
    ~NotifySocket()
    {
        ::close(_fd);
        // Only a path name leaves a file behind to unlink. An abstract name disappears when the
        // socket is closed.
        if (_name[0] == '/')
            ::unlink(_name.c_str());
    }

    // The next datagram, or nothing when none comes in time.
    std::optional<std::string> receive(std::chrono::milliseconds limit)
    {
        pollfd ready{_fd, POLLIN, 0};
        // Waits up to limit for a datagram. A limit of 0 only checks what has already arrived,
        // which the test uses to show that no extra notice was sent.
        const int n = ::poll(&ready, 1, static_cast<int>(limit.count()));
        if (n < 0)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (n == 0)
            return std::nullopt;
        char buffer[256];
        const ssize_t size = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (size < 0)
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        return std::string(buffer, static_cast<std::size_t>(size));
    }

private:
    std::string _name;
    int _fd = -1;
};

// Builds a shell prefix that sets NOTIFY_SOCKET for the server. Single quotes keep '@' and ':' in
// the value unchanged.
std::string exported(const std::string& value)
{
    return "export NOTIFY_SOCKET='" + value + "'; ";
}

} // namespace

TEST(ServiceNotify, ReadyOnceTheSocketListensAndStoppingWhenTheStopComes)
{
    Binary binary;
    const std::string path = (binary.dir() / "notify").string();
    // The process id keeps the abstract name apart from those of other test runs, since abstract
    // names are not tied to a directory.
    const std::string abstract = "@quorvane-test-" + std::to_string(Poco::Process::id());
    for (const std::string& name : {path, abstract})
    {
        Binary server;
        // The socket is bound before the server starts, so the READY=1 datagram has a listener
        // when it is sent.
        NotifySocket manager(name);
        server.configure(R"({"Port": 0, "Password": "a-long-enough-secret"})");
        server.start(false, {}, exported(name));

        // READY=1 must be the first datagram. The served request that follows shows the server
        // really answers after claiming it is ready.
        ASSERT_EQ(manager.receive(std::chrono::seconds(10)), "READY=1") << name << "\n" << server.output();
        const Poco::UInt16 port = server.servingPort();
        ASSERT_NE(port, 0) << server.output();
        EXPECT_EQ(httpExchange(port, request("POST", "/updatePosition", report("\"Ready\"", "1", "2", "3"),
                                             "Password: a-long-enough-secret\r\nConnection: close\r\n"))
                      .status,
                  200);
        // Serving a request must not send another notice.
        EXPECT_EQ(manager.receive(std::chrono::milliseconds(0)), std::nullopt);

        // SIGTERM must bring STOPPING=1, then exit status 0, and output ending with "Navigation
        // stopped".
        server.signal(SIGTERM);
        EXPECT_EQ(manager.receive(std::chrono::seconds(10)), "STOPPING=1") << name;
        EXPECT_EQ(server.wait().first, 0);
        EXPECT_EQ(server.output(),
                  "Starting navigation...\nNavigation running on port: " + std::to_string(port) +
                      "\nListening on address: 0.0.0.0\nPassword: ********\nNavigation stopped\n");
    }
}

TEST(ServiceNotify, AFailureIsSaidOnceAndTheServerServesOn)
{
    Binary binary;
    // A path in the test directory where nothing is bound, so sending the notice fails with "No
    // such file or directory".
    const std::string missing = (binary.dir() / "no-manager-here").string();
    const struct
    {
        std::string value;
        std::string said;
    } cases[] = {
        {missing, "Cannot notify the service manager: sendto " + missing + ": No such file or directory\n"},
        {"vsock:2:9", "Cannot notify the service manager: NOTIFY_SOCKET is neither a socket path nor an "
                      "abstract name: vsock:2:9\n"},
    };
    for (const auto& c : cases)
    {
        Binary server;
        server.configure(R"({"Port": 0, "Password": "a-long-enough-secret"})");
        // The second case's value is neither a path nor an '@' name, so the server refuses it
        // before trying to send.
        server.start(false, {}, exported(c.value));
        const Poco::UInt16 port = server.servingPort();
        ASSERT_NE(port, 0) << server.output();
        // A 200 here shows that a failed notice leaves the server serving.
        EXPECT_EQ(httpExchange(port, request("POST", "/updatePosition", report("\"Alone\"", "1", "2", "3"),
                                             "Password: a-long-enough-secret\r\nConnection: close\r\n"))
                      .status,
                  200);
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait().first, 0);
        const std::string output = server.output();
        const std::size_t at = output.find(c.said);
        EXPECT_NE(at, std::string::npos) << output;
        // Searching again from just past the first hit must find nothing, so the failure message
        // appears exactly once.
        EXPECT_EQ(output.find(c.said, at + 1), std::string::npos) << "said twice:\n" << output;
        EXPECT_NE(output.find("\nNavigation stopped\n"), std::string::npos) << output;
    }
}

#endif
