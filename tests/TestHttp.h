#pragma once

#include "app/Program.h"

#include <Poco/Net/StreamSocket.h>
#include <map>
#include <memory>
#include <string>

// A real server on 127.0.0.1 with a port the system chose.
class TestServer
{
public:
    explicit TestServer(const std::string& password = "secret", const Limits& limits = Limits(),
                        bool keepAlive = false);
    ~TestServer();
    Poco::UInt16 port() const { return _port; }
    HttpFront& front() { return *_pProgram->pFront; }

private:
    Poco::UInt16 _port = 0;
    std::unique_ptr<Program> _pProgram;
};

struct Answer
{
    int status = 0; // 0: the connection closed without a status line
    std::string statusLine;
    std::map<std::string, std::string> headers; // names in small letters
    std::string body;
    std::string raw;
};

Poco::Net::StreamSocket connectTo(Poco::UInt16 port);

// Sends the bytes as they are and reads until the server closes the connection.
Answer httpExchange(Poco::UInt16 port, const std::string& request);
Answer readAnswer(Poco::Net::StreamSocket& socket);
Answer parseAnswer(const std::string& raw);

std::string request(const std::string& method, const std::string& uri, const std::string& body,
                    const std::string& extraHeaders = "Password: secret\r\n");
// A POST with the test password whose body comes in chunks of 64 KiB.
std::string chunkedRequest(const std::string& uri, const std::string& body);
std::string report(const std::string& name, const std::string& x, const std::string& y, const std::string& z);
// Reports through the route and password the tests use.
Answer sendReport(Poco::UInt16 port, const std::string& body);

// Names listed in an answer, as the JSON library reads them back.
std::map<std::string, std::string> listedPlayers(const std::string& body); // name -> "x,y,z"
