#include "BriefAnswer.h"

#include <sys/socket.h>

void sendBrief(int fd, const std::string& status, const std::string& reason)
{
    std::string line = reason;
    for (char& c : line)
    {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line += '\n';
    const std::string text =
        "HTTP/1.1 " + status +
        "\r\nConnection: Close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(line.size()) + "\r\n\r\n" + line;
    // Small enough for the empty send buffer of a fresh connection; nothing waits on it.
    [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}
