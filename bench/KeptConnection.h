#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <string>
#include <vector>

// One bot's connection kept from report to report: each answer is read by its
// Content-Length (or its chunks), not to the close. A server that closes after every
// answer still works: the next report opens a new connection and counts a reconnect.
class KeptConnection
{
public:
    explicit KeptConnection(const Poco::Net::SocketAddress& address);
    ~KeptConnection();

    // Sends one request and reads its answer: "" for 200, otherwise what went wrong.
    std::string exchange(const std::string& request, long& bytes);

    // Sends the requests at once, then reads their answers in order: an error for each,
    // "" for 200. Those left unanswered when the server closes after an answer (its
    // requests per connection) go again on a new connection; another failure fails the rest.
    std::vector<std::string> exchangeAll(const std::vector<std::string>& requests, long& bytes);

    long connections() const { return _connections; }
    long reconnects() const { return _connections > 0 ? _connections - 1 : 0; }

private:
    void open();
    void close();
    // Reads more of the connection into _buffer; false at its end.
    bool fill();
    bool readLine(std::string& line);
    bool skip(std::size_t count);
    bool skipChunks();
    // Reads one answer; "" for 200, a status or an error; sets keep when the
    // connection stays open after it.
    std::string readAnswer(bool& keep);

    Poco::Net::SocketAddress _address;
    Poco::Net::StreamSocket _socket;
    bool _open = false;
    long _connections = 0;
    std::string _buffer; // received and not yet consumed from _start on
    std::size_t _start = 0;
    long _received = 0; // bytes of the current answer so far
};
