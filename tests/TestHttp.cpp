#include "TestHttp.h"

#include "routes/Factory.h"

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <sstream>

TestServer::TestServer(const std::string& password, const Limits& limits, bool keepAlive)
{
    Settings settings;
    settings.password = password;
    settings.address = "127.0.0.1";
    settings.keepAlive = keepAlive;
    _pProgram = buildProgram(settings, limits);
    // The port is read only after start(), once the front is listening.
    _pProgram->pFront->start();
    _port = _pProgram->pFront->port();
}

TestServer::TestServer(const std::string& password, const std::vector<std::string>& trustedProxies,
                       const TestClock& clock, const Limits& limits)
{
    // Builds the factory by hand instead of through buildProgram so that it can take trusted
    // proxies and the test clock; the Ptr takes ownership of the factory made with new.
    _pProgram = std::make_unique<Program>();
    _pProgram->limits = limits;
    auto* pFactory = new Factory(password, _pProgram->limits, trustedProxies);
    // The lambda holds the clock's address, so the TestClock must outlive the server.
    pFactory->setClock([pClock = &clock] { return pClock->now(); });
    _pProgram->pFront = std::make_unique<HttpFront>(Poco::Net::HTTPRequestHandlerFactory::Ptr(pFactory),
                                                    _pProgram->limits, "127.0.0.1", 0, false);
    _pProgram->pFront->start();
    _port = _pProgram->pFront->port();
}

TestServer::TestServer(Settings settings, const Limits& limits, const TestClock& clock)
{
    // Settings come by value so that the address can be forced to loopback without touching the
    // caller's copy.
    settings.address = "127.0.0.1";
    _pProgram = buildProgram(settings, limits);
    _pProgram->pFactory->setClock([pClock = &clock] { return pClock->now(); });
    _pProgram->pFront->start();
    _port = _pProgram->pFront->port();
}

TestServer::~TestServer() = default;

Poco::Net::StreamSocket connectTo(Poco::UInt16 port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // A server that never answers makes receiveBytes throw after 30 seconds instead of hanging the
    // test.
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    return socket;
}

Poco::Net::StreamSocket connectAs(const std::string& source, Poco::UInt16 port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    socket.impl()->bind(Poco::Net::SocketAddress(source, 0));
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    return socket;
}

Answer parseAnswer(const std::string& raw)
{
    Answer answer;
    answer.raw = raw;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return answer;
    answer.body = raw.substr(headEnd + 4);
    std::istringstream head(raw.substr(0, headEnd));
    std::getline(head, answer.statusLine);
    Poco::trimRightInPlace(answer.statusLine);
    const std::size_t blank = answer.statusLine.find(' ');
    if (blank != std::string::npos)
        answer.status = std::stoi(answer.statusLine.substr(blank + 1, 3));
    std::string line;
    while (std::getline(head, line))
    {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // A header that comes twice keeps its last value.
        answer.headers[Poco::toLower(line.substr(0, colon))] = Poco::trim(line.substr(colon + 1));
    }
    return answer;
}

Answer readAnswer(Poco::Net::StreamSocket& socket)
{
    std::string raw;
    char buffer[16384];
    // Reads until an orderly close (0 bytes) or a reset; a receive time-out throws out of this
    // loop.
    for (;;)
    {
        int n = 0;
        try
        {
            n = socket.receiveBytes(buffer, sizeof(buffer));
        }
        catch (const Poco::Net::ConnectionResetException&)
        {
            break;
        }
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    return parseAnswer(raw);
}

Answer readOneAnswer(Poco::Net::StreamSocket& socket, std::string& pending)
{
    char buffer[16384];
    const auto fill = [&]
    {
        const int n = socket.receiveBytes(buffer, sizeof(buffer));
        if (n <= 0)
            throw Poco::Net::ConnectionResetException("closed before a whole answer");
        pending.append(buffer, static_cast<std::size_t>(n));
    };
    // If the header is 100 bytes with Content-Length 20, it waits for 120 bytes, erases them, and
    // anything after them stays in pending.
    while (pending.find("\r\n\r\n") == std::string::npos)
        fill();
    const std::size_t headEnd = pending.find("\r\n\r\n") + 4;
    Answer head = parseAnswer(pending.substr(0, headEnd));
    const auto length = head.headers.find("content-length");
    // Without Content-Length the body is taken as empty.
    const std::size_t size = length == head.headers.end() ? 0 : std::stoul(length->second);
    while (pending.size() < headEnd + size)
        fill();
    // Parsed again so that body holds exactly size bytes and no more.
    Answer answer = parseAnswer(pending.substr(0, headEnd + size));
    pending.erase(0, headEnd + size);
    return answer;
}

bool closedByServer(Poco::Net::StreamSocket& socket)
{
    char byte;
    try
    {
        // A received byte gives false and is consumed, so it is lost to later reads.
        return socket.receiveBytes(&byte, 1) == 0;
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
        return true;
    }
}

Answer httpExchange(Poco::UInt16 port, const std::string& request)
{
    Poco::Net::StreamSocket socket = connectTo(port);
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    return readAnswer(socket);
}

Answer httpExchangeAs(const std::string& source, Poco::UInt16 port, const std::string& request)
{
    Poco::Net::StreamSocket socket = connectAs(source, port);
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    return readAnswer(socket);
}

std::string request(const std::string& method, const std::string& uri, const std::string& body,
                    const std::string& extraHeaders)
{
    std::string text = method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    // POST and PUT always carry a length, even 0, so the server does not wait for a body; other
    // methods carry one only with a body.
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::string chunkedRequest(const std::string& uri, const std::string& body)
{
    std::string text = "POST " + uri + " HTTP/1.1\r\nPassword: secret\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 65536)
    {
        const std::string part = body.substr(at, 65536);
        char size[32];
        // Chunk sizes are hex: a full part of 65536 bytes is written "10000". An empty body gives
        // only the closing zero chunk.
        std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
        text += size + part + "\r\n";
    }
    return text + "0\r\n\r\n";
}

std::string basicAuthorization(const std::string& userAndPassword)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << userAndPassword;
    // close() writes the last group and its padding before the text is read.
    encoder.close();
    return "Authorization: Basic " + out.str() + "\r\n";
}

std::string report(const std::string& name, const std::string& x, const std::string& y, const std::string& z)
{
    // The values are pasted as given, neither quoted nor escaped, so a name must bring its own
    // quotes.
    return "{\"PlayerName\": " + name + ", \"X\": " + x + ", \"Y\": " + y + ", \"Z\": " + z + "}";
}

Answer sendReport(Poco::UInt16 port, const std::string& body)
{
    // It reads to the end of the connection, so it says so to a server that keeps connections.
    return httpExchange(
        port, request("POST", "/updatePosition", body, "Password: secret\r\nConnection: close\r\n"));
}

std::map<std::string, std::string> listedPlayers(const std::string& body)
{
    std::map<std::string, std::string> players;
    Poco::JSON::Parser parser;
    Poco::JSON::Array::Ptr pArray = parser.parse(body).extract<Poco::JSON::Array::Ptr>();
    for (std::size_t i = 0; i < pArray->size(); ++i)
    {
        Poco::JSON::Object::Ptr pPlayer = pArray->getObject(static_cast<unsigned>(i));
        // A name that comes twice keeps its last position.
        players[pPlayer->getValue<std::string>("PlayerName")] = pPlayer->getValue<std::string>("X") + "," +
                                                                pPlayer->getValue<std::string>("Y") + "," +
                                                                pPlayer->getValue<std::string>("Z");
    }
    return players;
}
