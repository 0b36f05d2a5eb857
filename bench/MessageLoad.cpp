// Readers waiting on /messages while one bot broadcasts: how long each message takes to
// reach every reader, and whether every reader gets every message.
//
//   quorvane_message_load --port P --password PW [--readers 1000] [--rate 10] [--seconds 30]
//                         [--wait 30] [--pid SERVER_PID]
//
// Each reader asks GET /messages?last=0&wait=W (only what is sent from now on), then
// ?after=ID&wait=W, one request at a time, asking again at once with the last Id it got; it keeps its
// connection while the server does and opens a new one when the server closes. Broadcasting begins once every
// reader has asked; each message's text is the moment it was sent (the steady clock, in ns), so a delivery's
// latency is its arrival less that. With --pid, the server's threads are sampled every
// 100 ms. One thread drives every reader (Asio); another sends.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace
{

struct Options
{
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string password;
    int readers = 1000;
    double rate = 10;
    double seconds = 30;
    int wait = 30;
    int pid = 0;
};

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Books
{
    std::vector<double> latenciesMs;
    long answers = 0;
    long empty = 0;
    long reconnects = 0;
    long errors = 0;
    long outOfOrder = 0;
};

class Reader : public std::enable_shared_from_this<Reader>
{
public:
    Reader(asio::io_context& io, const tcp::endpoint& endpoint, const Options& options, Books& books)
        : _io(io), _endpoint(endpoint), _options(options), _books(books), _socket(io), _retry(io)
    {
    }

    void start() { connect(); }
    long received() const { return _received; }
    bool asked() const { return _asked; }
    void stop()
    {
        _stopped = true;
        asio::error_code ignored;
        _socket.close(ignored);
        _retry.cancel();
    }

private:
    void connect()
    {
        if (_stopped)
            return;
        _socket = tcp::socket(_io);
        _socket.async_connect(_endpoint,
                              [self = shared_from_this()](const asio::error_code& error)
                              {
                                  if (error)
                                      return self->failed();
                                  self->_socket.set_option(tcp::no_delay(true));
                                  self->ask();
                              });
    }

    void failed()
    {
        if (_stopped)
            return;
        ++_books.errors;
        asio::error_code ignored;
        _socket.close(ignored);
        _retry.expires_after(std::chrono::milliseconds(100));
        _retry.async_wait(
            [self = shared_from_this()](const asio::error_code& error)
            {
                if (!error)
                    self->connect();
            });
    }

    void ask()
    {
        // The first ask takes nothing kept from before: only what is sent from now on.
        const std::string from = _first ? "last=0" : "after=" + std::to_string(_after);
        _request = "GET /messages?" + from + "&wait=" + std::to_string(_options.wait) +
                   " HTTP/1.1\r\nHost: " + _options.host + "\r\nPassword: " + _options.password + "\r\n\r\n";
        _buffer.clear();
        asio::async_write(_socket, asio::buffer(_request),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t)
                          {
                              if (error)
                                  return self->failed();
                              self->_asked = true;
                              self->readHeader();
                          });
    }

    void readHeader()
    {
        asio::async_read_until(
            _socket, asio::dynamic_buffer(_buffer), "\r\n\r\n",
            [self = shared_from_this()](const asio::error_code& error, std::size_t headerEnd)
            {
                if (error)
                    return self->failed();
                self->onHeader(headerEnd);
            });
    }

    void onHeader(std::size_t headerEnd)
    {
        const std::string header = _buffer.substr(0, headerEnd);
        _buffer.erase(0, headerEnd);
        if (header.compare(0, 12, "HTTP/1.1 200") != 0)
            return failed();
        std::string lower = header;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t length = lower.find("content-length: ");
        if (length == std::string::npos)
            return failed();
        const std::size_t bodySize = std::strtoul(lower.c_str() + length + 16, nullptr, 10);
        _close = lower.find("connection: close") != std::string::npos;
        if (_buffer.size() >= bodySize)
            return onBody(bodySize);
        asio::async_read(_socket, asio::dynamic_buffer(_buffer),
                         asio::transfer_exactly(bodySize - _buffer.size()),
                         [self = shared_from_this(), bodySize](const asio::error_code& error, std::size_t)
                         {
                             if (error)
                                 return self->failed();
                             self->onBody(bodySize);
                         });
    }

    void onBody(std::size_t bodySize)
    {
        const long long arrived = nowNs();
        const std::string body = _buffer.substr(0, bodySize);
        ++_books.answers;
        bool any = false;
        for (std::size_t at = body.find("\"Id\": "); at != std::string::npos;
             at = body.find("\"Id\": ", at + 1))
        {
            const unsigned long long id = std::strtoull(body.c_str() + at + 6, nullptr, 10);
            const std::size_t text = body.find("\"Text\": \"", at);
            if (text == std::string::npos)
                break;
            const long long sent = std::strtoll(body.c_str() + text + 9, nullptr, 10);
            if (!_first && id != _after + 1)
                ++_books.outOfOrder;
            _first = false;
            _after = std::max<unsigned long long>(_after, id);
            ++_received;
            any = true;
            _books.latenciesMs.push_back(static_cast<double>(arrived - sent) / 1e6);
        }
        if (!any)
            ++_books.empty;
        if (_close)
        {
            ++_books.reconnects;
            asio::error_code ignored;
            _socket.close(ignored);
            connect();
        }
        else
        {
            ask();
        }
    }

    asio::io_context& _io;
    tcp::endpoint _endpoint;
    const Options& _options;
    Books& _books;
    tcp::socket _socket;
    asio::steady_timer _retry;
    std::string _request;
    std::string _buffer;
    unsigned long long _after = 0;
    bool _first = true;
    long _received = 0;
    bool _close = false;
    bool _asked = false;
    bool _stopped = false;
};

// Sends one broadcast on a connection of its own; false when it was not answered 204.
bool broadcast(asio::io_context& io, const tcp::endpoint& endpoint, const Options& options)
{
    try
    {
        tcp::socket socket(io);
        socket.connect(endpoint);
        socket.set_option(tcp::no_delay(true));
        const std::string body = "{\"From\": \"herald\", \"Text\": \"" + std::to_string(nowNs()) + "\"}";
        const std::string request =
            "POST /sendMessage HTTP/1.1\r\nHost: " + options.host + "\r\nPassword: " + options.password +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(socket, asio::buffer(request));
        std::string answer;
        asio::error_code error;
        asio::read(socket, asio::dynamic_buffer(answer), error);
        return answer.compare(0, 12, "HTTP/1.1 204") == 0;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

int threadsOf(int pid)
{
    DIR* pDir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!pDir)
        return -1;
    int count = 0;
    while (const dirent* pEntry = readdir(pDir))
    {
        if (pEntry->d_name[0] != '.')
            ++count;
    }
    closedir(pDir);
    return count;
}

double percentile(std::vector<double>& values, double fraction)
{
    if (values.empty())
        return 0;
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--host")
            options.host = value;
        else if (name == "--port")
            options.port = static_cast<unsigned short>(std::atoi(value));
        else if (name == "--password")
            options.password = value;
        else if (name == "--readers")
            options.readers = std::atoi(value);
        else if (name == "--rate")
            options.rate = std::atof(value);
        else if (name == "--seconds")
            options.seconds = std::atof(value);
        else if (name == "--wait")
            options.wait = std::atoi(value);
        else if (name == "--pid")
            options.pid = std::atoi(value);
        else
            return false;
    }
    return argc % 2 == 1 && options.port != 0 && options.rate > 0 && options.readers >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::cerr
            << "usage: quorvane_message_load --port P --password PW [--readers N] [--rate R] [--seconds S] "
               "[--wait W] [--pid SERVER_PID] [--host H]\n";
        return 2;
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0)
    {
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            std::perror("setrlimit");
    }

    asio::io_context io;
    const tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    Books books;
    std::vector<std::shared_ptr<Reader>> readers;
    for (int i = 0; i < options.readers; ++i)
    {
        readers.push_back(std::make_shared<Reader>(io, endpoint, options, books));
        readers.back()->start();
    }
    auto work = asio::make_work_guard(io);
    std::thread driver([&io] { io.run(); });

    std::atomic<int> mostThreads{0};
    std::atomic<bool> sampling{true};
    std::thread sampler(
        [&]
        {
            while (options.pid && sampling)
            {
                mostThreads = std::max(mostThreads.load(), threadsOf(options.pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

    // Broadcasting begins once every reader has asked (and a moment more for the last
    // requests to reach the server), or after 20 s.
    const Clock::time_point readyBy = Clock::now() + std::chrono::seconds(20);
    for (;;)
    {
        std::atomic<int> asked{0};
        asio::post(io,
                   [&]
                   {
                       asked = static_cast<int>(std::count_if(readers.begin(), readers.end(),
                                                              [](const auto& p) { return p->asked(); })) +
                               1;
                   });
        while (asked == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (asked - 1 == options.readers || Clock::now() > readyBy)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int threadsBefore = options.pid ? threadsOf(options.pid) : 0;

    asio::io_context sendIo;
    long sent = 0;
    long sendFailures = 0;
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / options.rate));
    const Clock::time_point start = Clock::now();
    Clock::time_point due = start;
    while (Clock::now() - start < std::chrono::duration<double>(options.seconds))
    {
        std::this_thread::sleep_until(due);
        if (broadcast(sendIo, endpoint, options))
            ++sent;
        else
            ++sendFailures;
        due += interval;
    }
    // The last deliveries.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    long complete = 0, least = sent, most = 0;
    std::vector<double> latencies;
    Books totals;
    asio::post(io,
               [&]
               {
                   for (const auto& pReader : readers)
                   {
                       complete += pReader->received() == sent ? 1 : 0;
                       least = std::min(least, pReader->received());
                       most = std::max(most, pReader->received());
                       pReader->stop();
                   }
                   totals = books;
               });
    work.reset();
    driver.join();
    sampling = false;
    sampler.join();

    latencies = std::move(totals.latenciesMs);
    const std::size_t deliveries = latencies.size();
    const double p50 = percentile(latencies, 0.50);
    const double p99 = percentile(latencies, 0.99);
    const double max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf(
        "readers=%d sent=%ld send_failures=%ld deliveries=%zu expected=%ld readers_with_every_message=%d "
        "least=%ld most=%ld out_of_order=%ld empty_answers=%ld reconnects=%ld errors=%ld "
        "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f",
        options.readers, sent, sendFailures, deliveries, sent * options.readers, static_cast<int>(complete),
        least, most, totals.outOfOrder, totals.empty, totals.reconnects, totals.errors, p50, p99, max);
    if (options.pid)
        std::printf(" server_threads_before=%d server_threads_most=%d", threadsBefore, mostThreads.load());
    std::printf("\n");
    return complete == options.readers && sendFailures == 0 ? 0 : 1;
}
