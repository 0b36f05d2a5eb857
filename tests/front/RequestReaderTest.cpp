/*
 * Tests RequestReader, which frames one HTTP request from bytes fed to it in pieces. readIn drives
 * a reader the way a connection does: feedAdmitting feeds bytes, and when the header is complete
 * the reader pauses in Admitting until admit() is called, after which the remaining bytes go on.
 * The final state, status, body, consumed byte count, method and target are gathered in an
 * Outcome. The case tables are run with several piece sizes, so the framing has to come out the
 * same however the bytes are split.
 */
#include "front/RequestReader.h"

#include <gtest/gtest.h>

namespace
{

// Snapshot of a reader after readIn; body, method and uri are filled only when the state is Done,
// and taken sums what feed reported consumed, showing where a following pipelined request would
// begin.
struct Outcome
{
    RequestReader::State state;
    int status = 0;
    std::string body;
    std::size_t taken = 0;
    std::string method;
    std::string uri;
};

// Feeds bytes as a connection does: a parsed header is admitted, then the rest goes on.
std::size_t feedAdmitting(RequestReader& reader, const char* data, std::size_t size)
{
    // feed can stop at the end of the header and return less than size; for a header and body in
    // one piece, the first call takes only the header bytes, admit runs, and the body is fed from
    // data + taken.
    std::size_t taken = reader.feed(data, size);
    if (reader.state() == RequestReader::State::Admitting)
    {
        reader.admit();
        taken += reader.feed(data + taken, size - taken);
    }
    return taken;
}

// Feeds the text in pieces of the given size, as a connection would receive it.
FrontLimits smallLimits()
{
    // With 1024 header bytes and 64 body bytes, a Content-Length of 65 or a chunk size of hex 41
    // (65) gets 413, while a 2000-byte field or 2000 line feeds gets 431.
    FrontLimits limits;
    limits.headerBytes = 1024;
    limits.bodyBytes = 64;
    return limits;
}

Outcome readIn(const std::string& text, std::size_t piece, bool end = false,
               const FrontLimits& limits = smallLimits())
{
    Poco::Net::HTTPRequest request;
    RequestReader reader(limits, request);
    Outcome outcome;
    // The loop stops once the reader takes less than it was offered or reaches Done or Refused, so
    // bytes of a following request are never fed and taken counts only the first request.
    for (std::size_t at = 0; at < text.size(); at += piece)
    {
        const std::size_t size = std::min(piece, text.size() - at);
        const std::size_t taken = feedAdmitting(reader, text.data() + at, size);
        outcome.taken += taken;
        if (taken < size || reader.state() == RequestReader::State::Done ||
            reader.state() == RequestReader::State::Refused)
            break;
    }
    // Ending the sending side finishes a body without a length, and turns a header or body cut
    // short into a 400 refusal.
    if (end)
        reader.clientEnded();
    // Admits any header still waiting, so the reported state includes the checks that admission
    // makes.
    if (reader.state() == RequestReader::State::Admitting)
        reader.admit();
    outcome.state = reader.state();
    outcome.status = reader.status();
    // For Body or Refused, body, method and uri stay empty.
    if (outcome.state == RequestReader::State::Done)
    {
        outcome.body = reader.body();
        outcome.method = request.getMethod();
        outcome.uri = request.getURI();
    }
    return outcome;
}

// Request line and password only; each case appends its own framing fields and the blank line.
const std::string head = "POST /updatePosition HTTP/1.1\r\nPassword: secret\r\n";

// n header fields of a few bytes each.
std::string fields(int n)
{
    // Each field is 5 bytes, so fields(100) is 500 bytes, well under the 1024-byte header limit,
    // and the field count trips first.
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "a:" + std::to_string(i % 10) + "\r\n";
    return text;
}

} // namespace

// Each case is read whole, then in pieces of 1, 2 and 7 bytes, and every split must give the same
// state, status and body.
TEST(RequestReader, FramesEveryWayTheSameInAnyPieces)
{
    using State = RequestReader::State;
    struct Case
    {
        std::string text;
        State state;
        int status; // when refused
        std::string body;
        bool end = false; // the client then ends its sending side
    } cases[] = {
        {head + "Content-Length: 5\r\n\r\nhello", State::Done, 0, "hello"},
        {head + "Content-Length: 0\r\n\r\n", State::Done, 0, ""},
        {"GET /players HTTP/1.1\r\n\r\n", State::Done, 0, ""},
        // Bare line feeds end lines as CRLF does, and empty lines before the request are skipped.
        {"\n\r\n\nPOST /u HTTP/1.1\nContent-Length: 2\n\nhi", State::Done, 0, "hi"},
        {"Transfer-Encoding: chunked\r\n\r\n", State::Refused, 400, ""},
        {head + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n",
         State::Done, 0, "abcde"},
        {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", State::Refused, 400, ""},
        {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::Refused, 400, ""},
        {head + "Transfer-Encoding: chunked\r\n\r\n41\r\n", State::Refused, 413, ""},
        {head + "Transfer-Encoding: gzip\r\n\r\n", State::Refused, 400, ""},
        // Every Transfer-Encoding field is checked, not only the first.
        {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", State::Refused, 400, ""},
        {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", State::Refused, 400, ""},
        {head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", State::Refused, 400, ""},
        {head + "Content-Length: 65\r\n\r\n", State::Refused, 413, ""},
        {head + "Content-Length: +5\r\n\r\nhello", State::Refused, 400, ""},
        {head + "Content-Length: -5\r\n\r\n", State::Refused, 400, ""},
        {head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", State::Refused, 400, ""},
        {head + "Content-Length: 99999999999999999999\r\n\r\n", State::Refused, 413, ""},
        {head + "Content-Length: 18446744073709551616\r\n\r\n", State::Refused, 413, ""},
        {head + "Content-Length: 0000000000000000000005\r\n\r\nhello", State::Done, 0, "hello"},
        {"GET /pla yers HTTP/1.1\r\n\r\n", State::Refused, 400, ""},
        {"GET /pla\tyers HTTP/1.1\r\n\r\n", State::Refused, 400, ""},
        {"GET  /players \tHTTP/1.1\r\n\r\n", State::Done, 0,
         ""},                                          // blanks between the words, as the parser reads them
        {head + "a\r\n\r\n", State::Refused, 400, ""}, // a line without a colon
        // A folded line continues the one before; a POST without length runs to the end.
        {head + "X-Folded: a\r\n  b\r\n\r\n", State::Done, 0, "", true},
        {head + "X: 1\rY: 2\r\n\r\n", State::Refused, 400, ""},                // a bare carriage return
        {std::string("\x16\x03\x01\x02\x00\x01", 6), State::Refused, 400, ""}, // a TLS handshake
        {"GET /\r\n\r\n", State::Refused, 400, ""},                            // HTTP/0.9
        {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", State::Refused, 431, ""},
        {std::string(2000, '\n'), State::Refused, 431, ""},
        // At most 100 fields, folded lines not counted apart: a header of tiny fields is
        // refused long before its size would be.
        {"GET / HTTP/1.1\r\n" + fields(100) + "X: a\r\n b\r\n\r\n", State::Refused, 431, ""},
        {"GET / HTTP/1.1\r\n" + fields(99) + "X: a\r\n b\r\n\r\n", State::Done, 0, ""},
        {std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", State::Refused, 400, ""},
        // A body that ends before its length, and one that runs to the end.
        {head + "Content-Length: 9\r\n\r\nhello", State::Refused, 400, "", true},
        {head + "\r\nhello", State::Done, 0, "hello", true},
        {head + "\r\nhello", State::Body, 0, ""},
        {"GET / HTTP/1.1\r\nHost: x", State::Refused, 400, "", true},
    };
    for (const Case& c : cases)
    {
        // A zero piece would leave at += piece stuck; it only arises for an empty text.
        for (std::size_t piece : {c.text.size(), std::size_t(1), std::size_t(2), std::size_t(7)})
        {
            if (piece == 0)
                continue;
            const Outcome outcome = readIn(c.text, piece, c.end);
            EXPECT_EQ(static_cast<int>(outcome.state), static_cast<int>(c.state))
                << "piece " << piece << ": " << c.text.substr(0, 70);
            // Status is compared only for refusals and body only for Done. A Body case such as
            // head + "\r\nhello" without an end stays in Body, since a POST without a length waits
            // for the client to end.
            if (c.state == State::Refused)
            {
                EXPECT_EQ(outcome.status, c.status) << "piece " << piece << ": " << c.text.substr(0, 70);
            }
            else if (c.state == State::Done)
            {
                EXPECT_EQ(outcome.body, c.body) << "piece " << piece << ": " << c.text.substr(0, 70);
            }
        }
    }
}

TEST(RequestReader, RefusesOnTheScanWhatTheParserCouldNotRead)
{
    using State = RequestReader::State;
    FrontLimits limits = smallLimits();
    // With these limits, "/1234567" (8 bytes) is served and "/12345678" (9) gets 414; the name
    // "abcd" passes and "abcde" gets 431; the value "123456" passes and "1234567" gets 431.
    limits.targetBytes = 8;
    limits.fieldNameBytes = 4;
    limits.fieldValueBytes = 6;
    // For folding, "12\r\n 3" becomes "12" plus three spaces plus "3", 6 bytes and at the limit,
    // while " 34" makes 7 and is refused.
    struct Case
    {
        std::string text;
        State state;
        int status; // when refused
    } cases[] = {
        {"GET /1234567 HTTP/1.1\r\n\r\n", State::Done, 0},
        {"GET /12345678 HTTP/1.1\r\n\r\n", State::Refused, 414},
        {"GET / HTTP/1.1\r\nabcd: 123456\r\n\r\n", State::Done, 0},
        {"GET / HTTP/1.1\r\nabcde: 1\r\n\r\n", State::Refused, 431},
        {"GET / HTTP/1.1\r\nX: 1234567\r\n\r\n", State::Refused, 431},
        // The blanks after the colon are not the value's; a folded line's are (as one space each).
        {"GET / HTTP/1.1\r\nX:      123456\r\n\r\n", State::Done, 0},
        {"GET / HTTP/1.1\r\nX: 12\r\n 3\r\n\r\n", State::Done, 0},
        {"GET / HTTP/1.1\r\nX: 12\r\n 34\r\n\r\n", State::Refused, 431},
        {"GET / HTTP/1.1\r\nX:\r\n  123456\r\n\r\n", State::Done, 0},
    };
    for (const Case& c : cases)
    {
        for (std::size_t piece : {c.text.size(), std::size_t(1), std::size_t(3)})
        {
            // Status is compared for every case, so a Done case must report 0.
            const Outcome outcome = readIn(c.text, piece, false, limits);
            EXPECT_EQ(static_cast<int>(outcome.state), static_cast<int>(c.state)) << piece << ": " << c.text;
            EXPECT_EQ(outcome.status, c.status) << piece << ": " << c.text;
        }
    }
}

TEST(RequestReader, TakesOneRequestAndLeavesTheNext)
{
    const std::string first = head + "Content-Length: 2\r\n\r\nhi";
    const std::string second = "GET /players HTTP/1.1\r\n\r\n";
    for (std::size_t piece : {std::size_t(1), std::size_t(5), first.size() + second.size()})
    {
        // With 5-byte pieces, a piece straddles the boundary between the two requests, and the
        // reader must stop inside it: taken equals first.size() for every split.
        const Outcome outcome = readIn(first + second, piece);
        EXPECT_EQ(static_cast<int>(outcome.state), static_cast<int>(RequestReader::State::Done));
        EXPECT_EQ(outcome.taken, first.size()) << piece;
        EXPECT_EQ(outcome.body, "hi");
        EXPECT_EQ(outcome.uri, "/updatePosition");
    }
}

TEST(RequestReader, InvitesOnlyABodyNotYetBegun)
{
    FrontLimits limits;
    Poco::Net::HTTPRequest request;
    RequestReader reader(limits, request);
    const std::string text = head + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n";
    reader.feed(text.data(), text.size());
    // Nobody is invited before the password has been looked at.
    EXPECT_FALSE(reader.awaitsContinue());
    // awaitsContinue holds only between admission and the first body byte: false before admit,
    // true after it, false again once "ab" arrives.
    reader.admit();
    EXPECT_TRUE(reader.awaitsContinue());
    reader.feed("ab", 2);
    EXPECT_FALSE(reader.awaitsContinue());
    reader.feed("cd", 2);
    EXPECT_EQ(static_cast<int>(reader.state()), static_cast<int>(RequestReader::State::Done));
}

TEST(RequestReader, StoresNoBodyByteBeforeTheHeaderIsAdmitted)
{
    FrontLimits limits;
    limits.bodyBytes = 64;
    const std::string header = head + "Content-Length: 1000000\r\n\r\n";
    const std::string text = header + std::string(5000, 'x');
    Poco::Net::HTTPRequest request;
    RequestReader reader(limits, request);
    // feed stops exactly at the header's end and takes none of the 5000 body bytes, so heldBytes
    // stays under 1024 although the request claims a million.
    EXPECT_EQ(reader.feed(text.data(), text.size()), header.size());
    EXPECT_EQ(static_cast<int>(reader.state()), static_cast<int>(RequestReader::State::Admitting));
    EXPECT_EQ(request.get("Password"), "secret");
    EXPECT_LT(reader.heldBytes(), std::size_t(1024));
    // The length is judged only once the request is admitted.
    reader.admit();
    // The million-byte Content-Length against 64 allowed is judged here, on admission, giving 413.
    EXPECT_EQ(static_cast<int>(reader.state()), static_cast<int>(RequestReader::State::Refused));
    EXPECT_EQ(reader.status(), 413);
}

TEST(RequestReader, AFoldedLineJoinsItsFieldWithSpaces)
{
    FrontLimits limits;
    Poco::Net::HTTPRequest request;
    RequestReader reader(limits, request);
    // "a\r\n\tb\r\n  c" joins as "a   b    c": each byte of the line break and the following
    // blanks becomes a space (CR, LF and tab make 3; CR, LF and two spaces make 4). The blanks
    // before "secret" after the colon are dropped.
    const std::string text =
        "GET / HTTP/1.1\r\nPassword:\r\n secret\r\nX-Folded: a\r\n\tb\r\n  c\r\nX-Next: d\r\n\r\n";
    feedAdmitting(reader, text.data(), text.size());
    ASSERT_EQ(reader.state(), RequestReader::State::Done);
    EXPECT_EQ(request.get("Password"), "secret");
    EXPECT_EQ(request.get("X-Folded"), "a   b    c");
    EXPECT_EQ(request.get("X-Next"), "d");
}
