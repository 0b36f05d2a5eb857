/*
 * Drives the request dispatcher through a real TestServer over HTTP and checks both the answer and
 * what the handlers print to std::cout. ConsoleLines puts itself in place of std::cout's buffer
 * during static initialization, so every handler thread writes into one mutex-guarded string. A
 * test drains that string with take() after each exchange. The tests cover the Password header
 * check, the choice of handler from words in the raw URI, and the connection closing so an unread
 * body is never parsed as a second request.
 */
#include "TestHttp.h"

#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <utility>

namespace
{

// Collects what the handlers print. Installed before any server thread exists and
// locked on every write, so handler threads and the test never race on it.
class ConsoleLines : public std::streambuf
{
public:
    // The function-local static is built once, thread-safely, on first call, and that construction
    // is what redirects std::cout.
    static ConsoleLines& instance()
    {
        static ConsoleLines lines;
        return lines;
    }

    std::string take()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Returns everything printed since the last take and leaves the buffer empty, so each
        // check sees only the output of the latest exchange.
        return std::exchange(_text, std::string());
    }

protected:
    // No put area is ever set, so each single character written reaches this method or xsputn.
    // Returning not_eof tells the stream the write succeeded.
    int overflow(int c) override
    {
        if (c != traits_type::eof())
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _text += static_cast<char>(c);
        }
        return traits_type::not_eof(c);
    }

    // Bulk writes land here; returning n reports every byte written, so std::cout does not set
    // badbit.
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _text.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    // Private so only instance() builds it; from here on, everything written to std::cout goes
    // into this buffer.
    ConsoleLines() { std::cout.rdbuf(this); }

    std::mutex _mutex;
    std::string _text;
};

// Forces the redirect while this translation unit is initialized, before any test starts a server
// thread that might print.
const bool consoleCaptured = (ConsoleLines::instance(), true);

// Drops what earlier tests printed.
ConsoleLines& freshConsole()
{
    ConsoleLines::instance().take();
    return ConsoleLines::instance();
}

// The exact handler output, leading space and trailing newline included.
const std::string messageLine = " Handling Send message\n";
const std::string fallbackLine = " ERROR. Cannot handle the request\n";

} // namespace

TEST(Dispatch, PasswordHeaderAdmitsOrRefuses)
{
    struct Case
    {
        // Each case starts its own server with this password. The cases show three rules: the
        // header name matches in any case, and the value is trimmed of surrounding spaces and then
        // compared exactly and case-sensitively. Only the first Password header counts, and an
        // empty password still needs the header to be present.
        std::string configured;
        std::string headers;
        bool admitted;
    } cases[] = {
        {"secret", "", false},
        {"secret", "Password: wrong\r\n", false},
        {"secret", "Password: secre\r\n", false},
        {"secret", "Password: secretx\r\n", false},
        {"secret", "Password: SECRET\r\n", false},
        {"secret", "Password: secret\r\n", true},
        {"secret", "password: secret\r\n", true},
        {"secret", "PASSWORD: secret\r\n", true},
        {"secret", "Password:    secret   \r\n", true},
        {"secret", "Password: sec ret\r\n", false},
        {"sec ret", "Password: sec ret\r\n", true},
        {"secret", "Password: wrong\r\nPassword: secret\r\n", false},
        {"secret", "Password: secret\r\nPassword: wrong\r\n", true},
        {"", "", false},
        {"", "Password: \r\n", true},
        {"", "Password: x\r\n", false},
    };
    ConsoleLines& console = freshConsole();
    for (const Case& c : cases)
    {
        TestServer server(c.configured);
        const Answer answer = httpExchange(server.port(), request("GET", "/", "", c.headers));
        // An admitted GET of / falls through to the fallback handler, giving 404 and one fallback
        // line. A refused request gets 501, a closing connection, no body and no handler output.
        if (c.admitted)
        {
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 404 Not Found") << c.headers;
            EXPECT_EQ(console.take(), fallbackLine) << c.headers;
        }
        else
        {
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 501 Not Implemented") << c.headers;
            EXPECT_EQ(answer.headers.at("connection"), "Close");
            EXPECT_EQ(answer.body, "");
            EXPECT_EQ(console.take(), "") << c.headers;
        }
    }
}

TEST(Dispatch, RouteWordInTheRawUriChoosesTheHandler)
{
    // Routing finds the words as case-sensitive substrings anywhere in the raw URI, path or query,
    // without percent-decoding. When both words appear, updatePosition wins wherever it stands,
    // and the method plays no part.
    enum Route
    {
        Position,
        Message,
        Fallback
    };
    struct Case
    {
        std::string uri;
        Route route;
    } cases[] = {
        {"/updatePosition", Position},
        {"/game/v2/updatePosition/now", Position},
        {"/report?op=updatePosition", Position},
        {"/updatePosition/sendMessage", Position},
        {"/sendMessage?then=updatePosition", Position},
        {"/sendMessage", Message},
        {"/chat?sendMessage=1", Message},
        {"/UpdatePosition", Fallback},
        {"/SENDMESSAGE", Fallback},
        {"/update%50osition", Fallback},
        {"/send%4Dessage", Fallback},
        {"/", Fallback},
    };
    TestServer server;
    ConsoleLines& console = freshConsole();
    // A report and a message at once: each route ignores the other's members.
    const std::string body =
        "{\"PlayerName\": \"Router\", \"X\": 1, \"Y\": 2, \"Z\": 3, \"From\": \"Router\", \"Text\": \"hi\"}";
    // Every method sends the same body to every URI, so only the URI can decide the route.
    for (const std::string method : {"GET", "POST", "PUT", "DELETE", "HEAD"})
    {
        for (const Case& c : cases)
        {
            const Answer answer = httpExchange(server.port(), request(method, c.uri, body));
            const std::string what = method + " " + c.uri;
            EXPECT_EQ(answer.headers.at("connection"), "Close") << what;
            switch (c.route)
            {
            case Position:
                EXPECT_EQ(answer.status, 200) << what;
                if (method != "HEAD")
                {
                    // listedPlayers maps each name in the body to its coordinates; Router's report
                    // of 1, 2, 3 must show as "1,2,3".
                    EXPECT_EQ(listedPlayers(answer.body).at("Router"), "1,2,3") << what;
                }
                EXPECT_EQ(console.take(), "") << what;
                break;
            case Message:
                EXPECT_EQ(answer.statusLine, "HTTP/1.1 204 No Content") << what;
                EXPECT_EQ(answer.body, "") << what;
                EXPECT_EQ(console.take(), messageLine) << what;
                break;
            case Fallback:
                EXPECT_EQ(answer.statusLine, "HTTP/1.1 404 Not Found") << what;
                EXPECT_EQ(answer.body, "") << what;
                EXPECT_EQ(console.take(), fallbackLine) << what;
                break;
            }
        }
    }
}

TEST(Dispatch, UnreadBodyIsNeverTakenForAnotherRequest)
{
    TestServer server;
    ConsoleLines& console = freshConsole();
    // The body is itself a complete request. Even with keep-alive asked for, the server answers
    // once and closes, so no second status line can follow; searching from offset 1 skips the
    // first one.
    const std::string smuggled = "GET /other HTTP/1.1\r\nPassword: secret\r\n\r\n";
    for (const std::string uri : {"/sendMessage", "/"})
    {
        const Answer answer = httpExchange(
            server.port(), request("POST", uri, smuggled, "Password: secret\r\nConnection: keep-alive\r\n"));
        EXPECT_EQ(answer.raw.find("HTTP/1.1", 1), std::string::npos) << answer.raw;
        EXPECT_EQ(answer.headers.at("connection"), "Close");
        EXPECT_EQ(console.take(), uri == "/" ? fallbackLine : messageLine);
    }
}
