/*
 * Checks that StreamOut, fed shared pieces and ping texts, writes through a non-blocking socket
 * whose small send buffer stops writes part way, and that the reader still gets every byte once
 * and in order, chunked or plain. writeTo is called until the stream is empty, and the reader is
 * drained whenever the writer would block.
 */
#include "front/StreamOut.h"

#include <gtest/gtest.h>

namespace
{

struct SocketPair
{
    // Declared first: the sockets are built on it, and members are constructed in declaration
    // order.
    asio::io_context io;
    asio::ip::tcp::socket writer{io};
    asio::ip::tcp::socket reader{io};

    SocketPair()
    {
        // Port 0 lets the system pick a free port; connect completes against the listen backlog,
        // so one thread can connect and then accept.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        writer.connect(acceptor.local_endpoint());
        acceptor.accept(reader);
        // Small buffers: writes stop part way through a piece or its framing.
        writer.set_option(asio::socket_base::send_buffer_size(4096));
        // Non-blocking, so writeTo returns would_block instead of waiting on a reader that runs on
        // this same thread.
        writer.non_blocking(true);
    }
};

std::string chunk(const std::string& piece)
{
    char size[20];
    // Hex size and CRLF, the HTTP chunk framing: a 37-byte piece becomes "25\r\n", the piece,
    // "\r\n".
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    return size + piece + "\r\n";
}

} // namespace

// Many pieces, some of them held by another stream too, written through a socket that
// takes a little at a time: the client reads every byte once, framed, in order.
TEST(StreamOut, PartialWritesGoOnWhereTheyStoppedAndTheFramingIsWhole)
{
    for (const bool chunked : {true, false})
    {
        SocketPair pair;
        StreamOut out(chunked);
        std::string expected;
        const std::string ping = ": ping\n\n";
        std::size_t payload = 0;
        for (int i = 0; i < 300; ++i)
        {
            // gcd(37, 1500) is 1, so among these 300 only i = 0 gives an empty piece, and it is
            // expected to add no bytes, not even framing.
            auto pPiece = std::make_shared<const std::string>(
                std::string(std::size_t(i * 37 % 1500), char('a' + i % 26)));
            out.add(pPiece);
            payload += pPiece->size();
            if (!pPiece->empty())
                expected += chunked ? chunk(*pPiece) : *pPiece;
            if (i % 50 == 0)
            {
                out.addText(ping);
                expected += chunked ? chunk(ping) : ping;
            }
        }
        // payload() counts the added pieces only, not the ping texts.
        EXPECT_EQ(out.payload(), payload);

        std::string got;
        int stops = 0;
        while (!out.empty())
        {
            asio::error_code error;
            out.writeTo(pair.writer, error);
            if (error == asio::error::would_block)
            {
                ++stops;
                char buffer[65536];
                got.append(buffer, pair.reader.read_some(asio::buffer(buffer)));
                continue;
            }
            ASSERT_FALSE(error) << error.message();
        }
        // Ending the send side gives the reader end-of-file after the last byte, which stops the
        // loop below.
        pair.writer.shutdown(asio::socket_base::shutdown_send);
        asio::error_code error;
        char buffer[65536];
        while (!error)
            got.append(buffer, pair.reader.read_some(asio::buffer(buffer), error));
        EXPECT_GT(stops, 0) << "the socket never pushed back: the test shows nothing";
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << (chunked ? "chunked" : "plain");
    }
}
