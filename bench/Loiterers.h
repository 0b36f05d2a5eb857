#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Connections that never finish a request, held for a whole run: idle ones, ones that
// send half a request line, and ones that send a header a byte a second. One the server
// closes is opened again at the next tick, so the pressure never lets up.
class Loiterers
{
public:
    Loiterers(const Poco::Net::SocketAddress& address, int idle, int half, int trickle);
    ~Loiterers();

    long reopened() const { return _reopened.load(); }

private:
    enum class Kind
    {
        Idle,
        Half,
        Trickle
    };
    struct Loiterer
    {
        Kind kind;
        Poco::Net::StreamSocket socket;
        bool open = false;
    };

    void open(Loiterer& loiterer);
    void run();

    Poco::Net::SocketAddress _address;
    std::vector<Loiterer> _loiterers;
    std::atomic<bool> _stop{false};
    std::atomic<long> _reopened{0};
    std::thread _thread;
};

// Password holders that report and then read their answer slowly: 64 KB every 8 s,
// each reporting again once its answer has ended.
class SlowReaders
{
public:
    SlowReaders(const Poco::Net::SocketAddress& address, const std::string& request, int count);
    ~SlowReaders();

    long answers() const { return _answers.load(); }

private:
    void run();

    Poco::Net::SocketAddress _address;
    std::string _request;
    int _count;
    std::atomic<bool> _stop{false};
    std::atomic<long> _answers{0};
    std::thread _thread;
};
