/*
 * Tests answers that an HttpFront holds open after the handler returns: event streams pushed piece
 * by piece, and later answers given or ended by their time. The handler does not answer itself. It
 * registers a stream or a later answer in Held under its mutex, and the test takes it through
 * first() to push to it, give it or check it while reading the raw socket. Each test then checks
 * the bytes on the wire and the front's counters, its waiting count and its held bytes as the
 * client leaves, stops reading, or the server stops.
 */
#include "TestHttp.h"
#include "front/HttpFront.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace
{

// What the handlers below gave the front, for the test to push to or give.
struct Held
{
    // Guards both lists, which handler threads fill while the test thread reads them.
    std::mutex mutex;
    std::vector<std::shared_ptr<AnswerStream>> streams;
    std::vector<std::shared_ptr<LaterAnswer>> waits;
    // Atomic so the test thread can read it while the ended callback increments it.
    std::atomic<int> streamsEnded{0}; // as the streams said it

    // Polls up to 500 times every 10 ms, about 5 s, for the first entry a handler registered, and
    // returns nullptr if none came; the lock is released during each sleep so handlers can add
    // meanwhile.
    template <class T> std::shared_ptr<T> first(std::vector<std::shared_ptr<T>>& list)
    {
        for (int tries = 0; tries < 500; ++tries)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!list.empty())
                    return list.front();
            }
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
};

class HoldingHandler : public MemoryHandler
{
public:
    explicit HoldingHandler(Held& held) : _held(held) {}

    void handle(MemoryRequest& request, MemoryResponse& response) override
    {
        std::lock_guard<std::mutex> lock(_held.mutex);
        if (request.getURI() == "/wait")
        {
            // A later answer with a 30 s time and a fallback; the handler returns without
            // answering and the connection stays held.
            _held.waits.push_back(response.answerLater(30s, "fallback"));
            return;
        }
        // Waits without a fallback: ended by their time, or by the stop.
        if (request.getURI() == "/bare" || request.getURI() == "/bare-long")
        {
            // /bare ends by its 200 ms time; /bare-long's 30 s outlasts the tests, so it ends only
            // by the stop or the client's leaving.
            _held.waits.push_back(
                response.answerLater(request.getURI() == "/bare" ? 200ms : 30s, std::nullopt));
            return;
        }
        response.setContentType("text/event-stream");
        // Pings after 200 ms of silence, a 64 KiB queue whose overflow one test forces, and an
        // ended callback counted in Held.
        AnswerStream::Options options;
        options.pingEvery = 200ms;
        options.ping = ":p\n";
        options.queueLimit = 64 * 1024;
        options.overflow = "reset\n";
        // Captures Held by reference, so Held must outlive every stream; HoldingServer keeps it as
        // long as its front.
        options.ended = [&held = _held] { ++held.streamsEnded; };
        _held.streams.push_back(response.stream(options));
    }

private:
    Held& _held;
};

class HoldingFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit HoldingFactory(Held& held) : _held(held) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // A new handler for each request, all sharing the one Held.
        return new HoldingHandler(_held);
    }

private:
    Held& _held;
};

struct HoldingServer
{
    // held and limits are declared before front, so they are built before front's constructor is
    // given them and destroyed after it; this->limits passes the member, not the parameter.
    explicit HoldingServer(const FrontLimits& limits = FrontLimits())
        : limits(limits), front(new HoldingFactory(held), this->limits, "127.0.0.1", 0, true)
    {
        front.start();
    }
    ~HoldingServer() { front.stop(); }

    // Polls up to 300 times every 10 ms, about 3 s, for the front's count of waiting connections
    // to reach count.
    bool waitingIs(std::size_t count)
    {
        for (int tries = 0; tries < 300 && front.waiting().waiting != count; ++tries)
            std::this_thread::sleep_for(10ms);
        return front.waiting().waiting == count;
    }

    Held held;
    FrontLimits limits;
    HttpFront front;
};

// Pieces are shared pointers, so one piece can be pushed many times, as the overflow test does
// with a single 16 KiB piece.
std::shared_ptr<const std::string> piece(const std::string& text)
{
    return std::make_shared<const std::string>(text);
}

void sendText(Poco::Net::StreamSocket& socket, const std::string& text)
{
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
}

// Reads until the text has come (or the connection ends); what came is returned.
std::string readUntil(Poco::Net::StreamSocket& socket, std::string& got, const std::string& text)
{
    char buffer[4096];
    // Stops when the text has arrived or when receiveBytes returns 0 at the peer's close; the
    // receive timeout the tests set bounds each read.
    while (got.find(text) == std::string::npos)
    {
        const int n = socket.receiveBytes(buffer, sizeof(buffer));
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

bool ends(const std::function<bool()>& ended)
{
    for (int tries = 0; tries < 300 && !ended(); ++tries)
        std::this_thread::sleep_for(10ms);
    return ended();
}

} // namespace

TEST(HeldAnswer, AStreamSendsItsPiecesInOrderAsChunksAndPingsInSilence)
{
    HoldingServer server;
    Poco::Net::StreamSocket socket = connectTo(server.front.port());
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    sendText(socket, "GET /events HTTP/1.1\r\n\r\n");
    const auto pStream = server.held.first(server.held.streams);
    ASSERT_TRUE(pStream);
    std::string got;
    readUntil(socket, got, "\r\n\r\n");
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;

    // Pushed from another thread, many at once: each a chunk, in order.
    std::string expected;
    std::thread pusher(
        [&]
        {
            for (int i = 0; i < 500; ++i)
                EXPECT_TRUE(pStream->push(piece("event " + std::to_string(i) + "\n")));
        });
    pusher.join();
    // The last piece's chunk ends with CRLF, so this reads all 500 chunks whole.
    readUntil(socket, got, "event 499\n\r\n");
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    std::string unchunked;
    // Undoes the chunked encoding: a hex size line, that many bytes, then CRLF; for example
    // "8\r\nevent 0\n\r\n" carries the 8 bytes of "event 0" and its newline.
    for (std::size_t at = 0; at < body.size();)
    {
        const std::size_t lineEnd = body.find("\r\n", at);
        ASSERT_NE(lineEnd, std::string::npos);
        const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        unchunked += body.substr(lineEnd + 2, size);
        ASSERT_EQ(body.substr(lineEnd + 2 + size, 2), "\r\n");
        at = lineEnd + 2 + size + 2;
    }
    for (int i = 0; i < 500; ++i)
        expected += "event " + std::to_string(i) + "\n";
    EXPECT_EQ(unchunked, expected);

    // Silence: the ping comes, and the stream waits among the waiting connections.
    readUntil(socket, got, ":p\n");
    EXPECT_NE(got.find(":p\n"), std::string::npos);
    // A stream between pushes counts as one waiting connection.
    EXPECT_EQ(server.front.waiting().waiting, 1u);
    EXPECT_TRUE(pStream->open());
}

TEST(HeldAnswer, ClientsThatLeaveAreNoticedAtOnce)
{
    HoldingServer server;
    for (const std::string path : {"/events", "/wait"})
    {
        Poco::Net::StreamSocket socket = connectTo(server.front.port());
        sendText(socket, "GET " + path + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(server.waitingIs(1)) << path;
        socket.close();
        // The place and the wait are given back well before the wait's 30 s.
        EXPECT_TRUE(server.waitingIs(0)) << path;
    }
    const auto pStream = server.held.first(server.held.streams);
    const auto pWait = server.held.first(server.held.waits);
    ASSERT_TRUE(pStream && pWait);
    // Only /events made a stream, so the ended callback fires once; /wait's later answer stops
    // waiting because the client left.
    EXPECT_TRUE(ends([&] { return !pStream->open(); }));
    EXPECT_TRUE(ends([&] { return !pWait->waiting(); }));
    EXPECT_TRUE(ends([&] { return server.held.streamsEnded == 1; }));
    EXPECT_FALSE(pStream->push(piece("late")));
    EXPECT_FALSE(pWait->give("late"));
}

TEST(HeldAnswer, AClientThatDoesNotReadLosesItsStreamAndItsBytesGoBack)
{
    HoldingServer server;
    Poco::Net::StreamSocket socket = connectTo(server.front.port());
    sendText(socket, "GET /events HTTP/1.1\r\n\r\n");
    const auto pStream = server.held.first(server.held.streams);
    ASSERT_TRUE(pStream);
    // Pushed only once the header has gone and the stream is held, as a handler's pushes are.
    ASSERT_TRUE(server.waitingIs(1));
    // Socket buffers take a few megabytes first; past them the queue's 64 KiB runs out.
    const auto pBig = piece(std::string(16 * 1024, 'x'));
    bool refused = false;
    // Up to 65536 pushes of 16 KiB, 1 GiB at most, enough to fill the socket buffers and then the
    // 64 KiB queue while the client never reads.
    for (int i = 0; i < 64 * 1024 && !refused; ++i)
        refused = !pStream->push(pBig);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(pStream->open());
    EXPECT_TRUE(server.waitingIs(0));
    // The overflow is counted once, and the queued bytes are released from the front's held total.
    EXPECT_EQ(server.front.streamsOverflowed(), 1u);
    EXPECT_EQ(server.front.waiting().heldBytes, 0u);
    // Said once, though the queue and then the close both ended it.
    EXPECT_EQ(server.held.streamsEnded, 1);
}

TEST(HeldAnswer, StreamsOverHttp10AndHead)
{
    HoldingServer server;
    {
        // HTTP/1.0: no chunks, the close ends it.
        Poco::Net::StreamSocket socket = connectTo(server.front.port());
        socket.setReceiveTimeout(Poco::Timespan(5, 0));
        sendText(socket, "GET /events HTTP/1.0\r\n\r\n");
        const auto pStream = server.held.first(server.held.streams);
        ASSERT_TRUE(pStream);
        ASSERT_TRUE(pStream->push(piece("raw\n")));
        std::string got;
        readUntil(socket, got, "raw\n");
        EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
        EXPECT_NE(got.find("\r\n\r\nraw\n"), std::string::npos) << got;
    }
    {
        std::lock_guard<std::mutex> lock(server.held.mutex);
        // Cleared so first() below returns the HEAD request's stream, not the HTTP/1.0 one.
        server.held.streams.clear();
    }
    // HEAD: the header alone; the handler's stream has ended before it could push.
    const Answer head = httpExchange(server.front.port(), "HEAD /events HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    const auto pHeadStream = server.held.first(server.held.streams);
    ASSERT_TRUE(pHeadStream);
    EXPECT_FALSE(pHeadStream->push(piece("never")));
}

TEST(HeldAnswer, TheStopEndsEveryStreamAtOnce)
{
    FrontLimits limits;
    limits.stopGrace = 10s;
    // The grace is long so that a stop that waited on the stream would fail the 5 s check below.
    auto pServer = std::make_unique<HoldingServer>(limits);
    Poco::Net::StreamSocket socket = connectTo(pServer->front.port());
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    sendText(socket, "GET /events HTTP/1.1\r\n\r\n");
    const auto pStream = pServer->held.first(pServer->held.streams);
    ASSERT_TRUE(pStream);
    const auto start = std::chrono::steady_clock::now();
    // Destroying HoldingServer runs front.stop(); the client should then get the final zero-size
    // chunk.
    pServer.reset();
    // Well within the grace: the stream does not hold the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::string got;
    readUntil(socket, got, "0\r\n\r\n");
    EXPECT_NE(got.find("0\r\n\r\n"), std::string::npos) << got;
    EXPECT_FALSE(pStream->open());
}

TEST(HeldAnswer, AWaitWithoutAFallbackEndsInTheCloseAtItsTimeAndAtTheStop)
{
    FrontLimits limits;
    limits.stopGrace = 10s;
    auto pServer = std::make_unique<HoldingServer>(limits);
    const auto closedWithoutAnswer = [&](Poco::Net::StreamSocket& socket)
    {
        std::string got;
        // The text never comes, so this reads until the server closes; an empty result means not
        // even a status line was sent.
        readUntil(socket, got, "never");
        return got;
    };

    Poco::Net::StreamSocket timed = connectTo(pServer->front.port());
    timed.setReceiveTimeout(Poco::Timespan(5, 0));
    sendText(timed, "GET /bare HTTP/1.1\r\n\r\n");
    EXPECT_EQ(closedWithoutAnswer(timed), "");
    EXPECT_TRUE(pServer->waitingIs(0));

    Poco::Net::StreamSocket stopped = connectTo(pServer->front.port());
    stopped.setReceiveTimeout(Poco::Timespan(5, 0));
    sendText(stopped, "GET /bare-long HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pServer->waitingIs(1));
    std::shared_ptr<LaterAnswer> pWait;
    {
        std::lock_guard<std::mutex> lock(pServer->held.mutex);
        // The last wait registered is /bare-long's, since /bare's came first.
        pWait = pServer->held.waits.back();
    }
    const auto start = std::chrono::steady_clock::now();
    pServer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(closedWithoutAnswer(stopped), "");
    // What the holder gives after the end goes nowhere.
    EXPECT_FALSE(pWait->give("late"));
}
