/*
 * Checks the cluster wire formats and the nodes that use them. Two tests encode a batch of reports
 * and a chat message, read them back, and refuse every cut short or changed copy. The other tests
 * launch a real nats-server, run each node in this process through buildProgram, and drive it over
 * HTTP. They wait on its /metrics until it reports a connection or readiness before acting.
 * NatsServer owns the server process and its store, Node owns one Program, and soon polls a
 * condition until a deadline. Tests that need the server binary skip when it cannot be found.
 */
#include "TestBinary.h"
#include "TestHttp.h"
#include "app/ClusterWire.h"
#include "app/MessageWire.h"
#include "app/Program.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Process.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <thread>

using namespace std::chrono_literals;

TEST(ClusterWire, ABatchReadsBackAsWrittenAndBrokenBytesAreRefusedWhole)
{
    // One clock reading feeds both the reports and add, so the ages read back are exact: the first
    // report is 3 ms old and the second is 0.
    const auto now = PlayerClock::now();
    SharedReport first{"Miner01", 1520, 884, 7, {123456789, 0}, now - 3ms};
    // The second report has a name with quotes and a newline, the largest 32-bit y and a negative
    // stamp, so escaping and value ranges both get round-tripped.
    SharedReport second{"\"quoted\"\n", 0, 0xFFFFFFFFu, 1, {-5, 0}, now};
    BatchWriter writer;
    writer.begin(42);
    writer.add(first, now);
    writer.add(second, now);
    // The value given to finish comes back as sentAt, and the value given to begin comes back as
    // node.
    const std::string bytes = writer.finish(987654321);

    ReceivedBatch batch;
    ASSERT_TRUE(readBatch(bytes.data(), bytes.size(), 256, batch));
    EXPECT_EQ(batch.node, 42u);
    EXPECT_EQ(batch.sentAt, 987654321);
    ASSERT_EQ(batch.reports.size(), 2u);
    EXPECT_EQ(batch.reports[0].report.name, "Miner01");
    EXPECT_EQ(batch.reports[0].report.text, makeReport("Miner01", 1520, 884, 7).text);
    EXPECT_EQ(batch.reports[0].stamp.at, 123456789);
    // The node comes from begin(42), not from the 0 in the report's own stamp, so the reader
    // stamps each report with the batch's node.
    EXPECT_EQ(batch.reports[0].stamp.node, 42u);
    // oldest equals the first report's age, 3000 µs, which is the larger of the two ages.
    EXPECT_EQ(batch.reports[0].age, std::chrono::microseconds(3000));
    EXPECT_EQ(batch.oldest, std::chrono::microseconds(3000));
    EXPECT_EQ(batch.reports[1].report.name, "\"quoted\"\n");
    EXPECT_EQ(batch.reports[1].report.y, 0xFFFFFFFFu);
    EXPECT_EQ(batch.reports[1].stamp.at, -5);

    // Every cut but the whole is refused, and so is another version.
    for (std::size_t size = 0; size < bytes.size(); ++size)
    {
        // Only two prefix lengths are expected to read as a whole batch. With the 7-byte name
        // "Miner01", the second one is 17 + 26 + 7 = 50. Every other length below the full size
        // must be refused.
        const bool whole = size == 17 || size == 17 + 26 + first.name.size();
        EXPECT_EQ(readBatch(bytes.data(), size, 256, batch), whole) << size;
    }
    std::string other = bytes;
    // Changing only the first byte is enough to make the reader refuse the whole input.
    other[0] = 2;
    EXPECT_FALSE(readBatch(other.data(), other.size(), 256, batch));

    // A name past the limit, as written in an answer, is left out and counted.
    ASSERT_TRUE(readBatch(bytes.data(), bytes.size(), 8, batch));
    // With a limit of 8, "Miner01" (7 bytes) is kept and the quoted name is dropped. The batch
    // still reads, and refused counts the dropped report.
    EXPECT_EQ(batch.reports.size(), 1u);
    EXPECT_EQ(batch.refused, 1u);
    // A limit of 10 would admit the raw 9-byte name but not its 13 written bytes. Because it is
    // still refused, the limit applies to the written length.
    ASSERT_TRUE(readBatch(bytes.data(), bytes.size(), 10, batch)); // 9 bytes raw, 13 written
    EXPECT_EQ(batch.reports.size(), 1u);
    EXPECT_EQ(batch.reports[0].report.name, "Miner01");
}

namespace
{

// Looks in three fixed places and returns the first that exists. When none does, it returns an
// empty path, and REQUIRE_NATS_SERVER skips the test.
std::string natsServerPath()
{
    for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
    {
        if (std::filesystem::exists(path))
            return path;
    }
    return "";
}

// Any Poco exception while connecting counts as not listening. A probe that does connect is closed
// again when it leaves scope.
bool accepts(Poco::UInt16 port)
{
    try
    {
        Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", port));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// A directory of its own for a test, removed with it.
class TempDirectory
{
public:
    // mkdtemp replaces the trailing X's in place inside the string's own buffer, so name holds the
    // created path afterwards.
    TempDirectory()
    {
        std::string name = (std::filesystem::temp_directory_path() / "quorvane-nats-XXXXXX").string();
        if (!mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        _path = name;
    }
    ~TempDirectory()
    {
        // The error_code overload keeps the destructor from throwing if the directory is already
        // gone or cannot be removed.
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// A real nats-server on 127.0.0.1 with JetStream (its store in storeDir, or in a directory
// of its own), ended with the test; jetStream false starts one without.
class NatsServer
{
public:
    // storeDir lets a test keep one JetStream store across a stop and a restart of the server.
    // more appends extra options such as the TLS ones.
    explicit NatsServer(Poco::UInt16 port, const std::filesystem::path& storeDir = {}, bool jetStream = true,
                        const std::vector<std::string>& more = {})
        : _port(port)
    {
        std::vector<std::string> arguments{"-a", "127.0.0.1", "-p", std::to_string(port)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        if (jetStream)
        {
            if (storeDir.empty())
                _pStore = std::make_unique<TempDirectory>();
            // With no storeDir given, the directory owned by _pStore is used, and it is removed
            // together with this object.
            arguments.insert(arguments.end(),
                             {"-js", "-sd", (storeDir.empty() ? _pStore->path() : storeDir).string()});
        }
        // Both standard output and standard error go into the one _output pipe.
        _pHandle = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(natsServerPath(), arguments, nullptr, &_output, &_output));
        // Waits up to 100 × 50 ms = 5 s for the port to accept connections. The constructor does
        // not fail if it never does, so later waits in the test catch that case.
        for (int i = 0; i < 100 && !accepts(port); ++i)
            std::this_thread::sleep_for(50ms);
    }
    // The server is killed and reaped in the destructor body, before any member is destroyed. Its
    // store directory is therefore removed only after the process has gone.
    ~NatsServer()
    {
        Poco::Process::kill(*_pHandle);
        _pHandle->wait();
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(_port); }

private:
    Poco::UInt16 _port;
    std::unique_ptr<TempDirectory> _pStore;
    // A few lines at its start and end, never read: the pipe holds them.
    Poco::Pipe _output;
    std::unique_ptr<Poco::ProcessHandle> _pHandle;
};

// Expects a JSON array of objects, each with an Id and a Text, and keeps their order. A body that
// is not such an array throws out of the parser.
std::vector<std::pair<Poco::UInt64, std::string>> listedMessages(const std::string& body)
{
    std::vector<std::pair<Poco::UInt64, std::string>> found;
    Poco::JSON::Parser parser;
    const auto pArray = parser.parse(body).extract<Poco::JSON::Array::Ptr>();
    for (std::size_t i = 0; i < pArray->size(); ++i)
    {
        const auto pObject = pArray->getObject(static_cast<unsigned>(i));
        found.emplace_back(pObject->getValue<Poco::UInt64>("Id"), pObject->getValue<std::string>("Text"));
    }
    return found;
}

// A node of a world, in this process, on a port the system chose.
class Node
{
public:
    // Each node joins the given world with password "secret" on 127.0.0.1. reconnectWait sets how
    // long it pauses between attempts to reach NATS again.
    explicit Node(const std::string& url, const std::string& world = "test",
                  std::chrono::milliseconds reconnectWait = 100ms)
    {
        Settings settings;
        settings.password = "secret";
        settings.address = "127.0.0.1";
        settings.nats = {url};
        settings.world = world;
        Limits limits;
        limits.clusterReconnectWait = reconnectWait;
        // buildProgram wires the node together, and starting pFront makes it serve HTTP. port()
        // reads the port only after this start.
        _pProgram = buildProgram(settings, limits);
        _pProgram->pFront->start();
    }
    Poco::UInt16 port() const { return _pProgram->pFront->port(); }
    Answer send(const std::string& from, const std::string& text)
    {
        return httpExchange(port(), request("POST", "/sendMessage",
                                            "{\"From\": \"" + from + "\", \"Text\": \"" + text + "\"}"));
    }
    // Id and text of each message kept, oldest first.
    std::vector<std::pair<Poco::UInt64, std::string>> messages(const std::string& query = "")
    {
        return listedMessages(httpExchange(port(), request("GET", "/messages" + query, "")).body);
    }
    Answer report(const std::string& name, int x)
    {
        return sendReport(port(), ::report("\"" + name + "\"", std::to_string(x), "0", "0"));
    }
    std::map<std::string, std::string> players()
    {
        return listedPlayers(httpExchange(port(), request("GET", "/players", "")).body);
    }
    // One line of /metrics, its value.
    std::string metric(const std::string& name)
    {
        const std::string body = httpExchange(port(), request("GET", "/metrics", "")).body;
        // The leading newline anchors the match to the start of a line, and the trailing space
        // stops a longer metric name from matching by its prefix.
        const std::size_t at = body.find("\n" + name + " ");
        if (at == std::string::npos)
            return "";
        // The + 2 skips the newline and the space. For "\nquorvane_cluster_connected 1\n" the
        // result is "1". If the line is last and has no newline, substr takes the rest of the
        // body.
        const std::size_t from = at + name.size() + 2;
        return body.substr(from, body.find('\n', from) - from);
    }

private:
    std::unique_ptr<Program> _pProgram;
};

// The condition is checked at least once. After each failed check it sleeps 5 ms, and it gives up
// only when a check fails after the deadline.
template <typename Condition> bool soon(Condition condition, std::chrono::milliseconds limit = 5000ms)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The macro expands to an unbraced if statement, so it has to stand as a statement of its own at
// the start of a test.
#define REQUIRE_NATS_SERVER()                                                                                \
    if (natsServerPath().empty())                                                                            \
    GTEST_SKIP() << "nats-server is not installed (bash scripts/deps installs it)"

} // namespace

TEST(Cluster, AReportOnOneNodeIsInAnotherNodesAnswerAndForgottenThereOnTime)
{
    REQUIRE_NATS_SERVER();
    NatsServer nats(freePort());
    Node a(nats.url());
    Node b(nats.url());
    // A third node in world "other" on the same NATS must never see the reports of world "test".
    Node elsewhere(nats.url(), "other");
    ASSERT_TRUE(soon([&] { return a.metric("quorvane_cluster_connected") == "1"; }));
    ASSERT_TRUE(soon([&] { return b.metric("quorvane_cluster_connected") == "1"; }));

    // The clock is read only after A has answered the report, so the expiry window below is
    // measured from that moment.
    ASSERT_EQ(a.report("Miner01", 1520).status, 200);
    const auto reported = std::chrono::steady_clock::now();
    ASSERT_TRUE(soon([&] { return b.players().count("Miner01") == 1; })) << "never reached the other node";
    EXPECT_EQ(b.players().at("Miner01"), "1520,0,0");
    // B's own bot sees A's player in its answer, and A sees B's.
    const Answer answer = b.report("Scout", 300);
    EXPECT_EQ(listedPlayers(answer.body).count("Miner01"), 1u) << answer.body;
    ASSERT_TRUE(soon([&] { return a.players().count("Scout") == 1; }));
    EXPECT_EQ(a.metric("quorvane_cluster_reports_published_total"), "1");
    EXPECT_EQ(b.metric("quorvane_cluster_reports_applied_total"), "1");
    EXPECT_EQ(elsewhere.players().size(), 0u) << "another world on the same NATS is apart";

    // Forgotten on the other node once 10 s have passed since A accepted it, not later.
    ASSERT_TRUE(soon([&] { return b.players().count("Miner01") == 0; }, 12000ms));
    // After A's report, the player must disappear from B between 9.9 s and 10.5 s later.
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - reported).count();
    EXPECT_GE(after, 9.9);
    EXPECT_LE(after, 10.5);
}

TEST(Cluster, ABotAlternatingBetweenNodesIsSeenAtItsLatestPositionOnBoth)
{
    REQUIRE_NATS_SERVER();
    NatsServer nats(freePort());
    Node a(nats.url());
    Node b(nats.url());
    ASSERT_TRUE(soon([&] { return a.metric("quorvane_cluster_connected") == "1"; }));
    ASSERT_TRUE(soon([&] { return b.metric("quorvane_cluster_connected") == "1"; }));
    // As round-robin behind nginx: back to back, faster than a batch crosses.
    for (int x = 1; x <= 40; ++x)
        ASSERT_EQ((x % 2 ? a : b).report("Runner", x).status, 200);
    // x runs from 1 to 40 with odd values sent to A, so the last one, x = 40, goes to B. Both
    // nodes must still end at 40, so an older report arriving late from the other node must not
    // win over it.
    for (Node* pNode : {&a, &b})
        EXPECT_TRUE(soon([&] { return pNode->players()["Runner"] == "40,0,0"; }))
            << pNode->players()["Runner"];
}

TEST(Cluster, ANodeStartedWithoutNatsServesAloneAndJoinsWhenNatsComes)
{
    REQUIRE_NATS_SERVER();
    const Poco::UInt16 natsPort = freePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(natsPort);
    // No server is listening on natsPort yet, so this node starts without a cluster connection.
    Node a(url);
    EXPECT_EQ(a.metric("quorvane_cluster_connected"), "0");
    const Answer alone = a.report("Early", 1);
    ASSERT_EQ(alone.status, 200);
    EXPECT_EQ(listedPlayers(alone.body).count("Early"), 1u);
    // A report that cannot be published while NATS is away is counted as dropped, not queued.
    EXPECT_TRUE(soon([&] { return a.metric("quorvane_cluster_reports_dropped_total") == "1"; }))
        << "nothing is kept for NATS meanwhile";

    // The server comes up on the same port the node was given, so the node's own reconnect
    // attempts must find it within 10 s.
    NatsServer nats(natsPort);
    Node b(url);
    ASSERT_TRUE(soon([&] { return a.metric("quorvane_cluster_connected") == "1"; }, 10000ms));
    ASSERT_TRUE(soon([&] { return b.metric("quorvane_cluster_connected") == "1"; }));
    ASSERT_EQ(a.report("Later", 2).status, 200);
    EXPECT_TRUE(soon([&] { return b.players().count("Later") == 1; }));
    ASSERT_EQ(b.report("Back", 3).status, 200);
    EXPECT_TRUE(soon([&] { return a.players().count("Back") == 1; }));
}

TEST(Cluster, TheBinarySaysOnceThatNatsIsAwayAndServesItsBots)
{
    REQUIRE_NATS_SERVER();
    Binary binary;
    const Poco::UInt16 natsPort = freePort();
    binary.configure(R"({"Port": 0, "Password": "sixteen--letters", "Nats": ["nats://127.0.0.1:)" +
                     std::to_string(natsPort) + R"("], "World": "alpha"})");
    binary.start();
    const Poco::UInt16 port = binary.servingPort();
    ASSERT_NE(port, 0) << binary.output();
    // Waits for the binary's line saying it serves alone, then checks that the same output names
    // the unreachable URL.
    const std::string said = binary.waitFor("serving this node's bots alone until it comes");
    EXPECT_NE(said.find("Cannot reach NATS at nats://127.0.0.1:" + std::to_string(natsPort)),
              std::string::npos)
        << said;
    const Answer answer =
        httpExchange(port, request("POST", "/updatePosition", report("\"Alone\"", "1", "2", "3"),
                                   "Password: sixteen--letters\r\n"));
    EXPECT_EQ(answer.status, 200);
    {
        // The server lives only inside this block, so its destructor kills it and the binary must
        // then report the loss.
        NatsServer nats(natsPort);
        binary.waitFor("Joined world through NATS");
    }
    binary.waitFor("Lost NATS at");
    binary.signal(SIGTERM);
    EXPECT_EQ(binary.wait().first, 0);
    const std::string output = binary.output();
    // find equals rfind only when the text appears at most once, so each of these messages is
    // printed once despite repeated retries.
    EXPECT_EQ(output.find("Cannot reach NATS"), output.rfind("Cannot reach NATS")) << output;
    EXPECT_EQ(output.find("Lost NATS"), output.rfind("Lost NATS")) << "said once per loss:\n" << output;
}

TEST(Cluster, ATlsUrlNeverSendsItsCredentialsInTheClear)
{
    // A listener that speaks NATS in plain text, as a server without TLS (or one in the
    // middle) would: the node must not send its CONNECT, which holds the URL's password.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string natsPort = std::to_string(listener.address().port());
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "sixteen--letters", "World": "alpha", "Nats": ["tls://node:)"
                     R"(secret-of-the-node@127.0.0.1:)" +
                     natsPort + R"("]})");
    binary.start();
    // The node gets 10 s to open its connection to the fake listener.
    ASSERT_TRUE(listener.poll(Poco::Timespan(10, 0), Poco::Net::Socket::SELECT_READ)) << binary.output();
    Poco::Net::StreamSocket peer = listener.acceptConnection();
    // An INFO line that asks for no TLS is what a plain-text server would send first.
    const std::string info = "INFO {\"server_id\":\"plain\",\"version\":\"2.9.0\",\"proto\":1,"
                             "\"host\":\"127.0.0.1\",\"port\":" +
                             natsPort + ",\"max_payload\":1048576}\r\n";
    peer.sendBytes(info.data(), static_cast<int>(info.size()));
    // The read loop ends when the node closes the connection or when 2 s pass with nothing
    // received, which throws.
    peer.setReceiveTimeout(Poco::Timespan(2, 0));
    std::string heard;
    try
    {
        char buffer[4096];
        for (int n; (n = peer.receiveBytes(buffer, sizeof(buffer))) > 0;)
            heard.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Exception&)
    {
        // The time is up, or the node gave up on the connection.
    }
    EXPECT_EQ(heard.find("secret-of-the-node"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("CONNECT"), std::string::npos) << heard;
}

TEST(Cluster, ANodeWhoseNatsCertificateIsNotTrustedStopsSayingWhy)
{
    REQUIRE_NATS_SERVER();
    // The shell probe gives a non-zero status when openssl is not on the path.
    if (std::system("command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "openssl is not installed (bash scripts/test installs it)";
    // A certificate of a private authority the node was not told of.
    TempDirectory certificates;
    const std::string dir = certificates.path().string();
    // Creates a throwaway CA and a server certificate it signs, valid for IP 127.0.0.1. The node
    // is never given the CA.
    const std::string make =
        "(cd '" + dir +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
        " && openssl req -newkey rsa:2048 -nodes -keyout node.key -out node.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out node.pem -days 2"
        " -extfile ext.cnf) >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const Poco::UInt16 natsPort = freePort();
    // JetStream is off here because only the TLS handshake matters.
    NatsServer nats(natsPort, {}, false,
                    {"--tls", "--tlscert", dir + "/node.pem", "--tlskey", dir + "/node.key"});
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "sixteen--letters", "Nats": "tls://127.0.0.1:)" +
                     std::to_string(natsPort) + R"("})");
    // SSL_CERT_FILE points at a file that does not exist, so the system's trusted authorities
    // cannot vouch for the test CA. The node must exit with status 1 and name the certificate
    // problem.
    binary.start(false, {"--no-pause"}, "export SSL_CERT_FILE=/nonexistent; ");
    EXPECT_EQ(binary.wait().first, 1) << binary.output();
    const std::string output = binary.output();
    EXPECT_NE(output.find("Cannot join the world's other nodes: Cannot connect to NATS at tls://127.0.0.1:" +
                          std::to_string(natsPort) + " over TLS: "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("certificate"), std::string::npos) << output;
}

TEST(MessageWire, AMessageReadsBackAsWrittenAndBrokenBytesAreRefused)
{
    // The posts cover a recipient, no recipient, an empty recipient with an empty text, and a text
    // of exactly 4096 bytes, which is the text limit used below.
    const MessagePost posts[] = {
        {"Miner01", std::string("Scout"), "come to 1520, 884"},
        {"Miner01", std::nullopt, "for everyone"},
        {"\"quoted\"\n", std::string(""), ""},
        {"Scout", std::nullopt, std::string(4096, 'x')},
    };
    for (const MessagePost& post : posts)
    {
        const std::string bytes = writeMessage(post);
        const std::optional<MessagePost> read = readMessage(bytes.data(), bytes.size(), 256, 4096);
        ASSERT_TRUE(read) << post.from;
        EXPECT_EQ(read->from, post.from);
        EXPECT_EQ(read->to, post.to);
        EXPECT_EQ(read->text, post.text);
        // Every cut, and anything past the end, is refused.
        for (std::size_t size = 0; size < bytes.size(); ++size)
            EXPECT_FALSE(readMessage(bytes.data(), size, 256, 4096)) << size;
        // A single extra byte past the end is refused too, so the reader needs an exact length.
        EXPECT_FALSE(readMessage((bytes + "x").data(), bytes.size() + 1, 256, 4096));
    }
    const std::string bytes = writeMessage(posts[0]);
    std::string other = bytes;
    other[0] = 2;
    EXPECT_FALSE(readMessage(other.data(), other.size(), 256, 4096)) << "another version";
    // A name limit of 6 refuses "Miner01", which is 7 bytes.
    EXPECT_FALSE(readMessage(bytes.data(), bytes.size(), 6, 4096)) << "a name past the limit";
    // "come to 1520, 884" is 17 bytes, one past the text limit of 16.
    EXPECT_FALSE(readMessage(bytes.data(), bytes.size(), 256, 16)) << "a text past the limit";
}

namespace
{

bool messagesReady(Node& node)
{
    // Readiness of the message store can take longer than cluster connection, hence the 10 s
    // limit.
    return soon([&] { return node.metric("quorvane_cluster_messages_ready") == "1"; }, 10000ms);
}

} // namespace

TEST(ClusterMessages, AMessageSentOnOneNodeIsReadOnEveryNodeWithTheSameIdInTheSameOrder)
{
    REQUIRE_NATS_SERVER();
    NatsServer nats(freePort());
    Node a(nats.url());
    Node b(nats.url());
    ASSERT_TRUE(messagesReady(a));
    ASSERT_TRUE(messagesReady(b));

    // A stored message is answered with 204 and no body.
    ASSERT_EQ(a.send("Miner01", "first").status, 204);
    // Its sender reads it at once where it sent it.
    const auto own = a.messages();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].second, "first");
    ASSERT_EQ(b.send("Scout", "second").status, 204);
    ASSERT_EQ(a.send("Miner01", "third").status, 204);
    ASSERT_TRUE(soon([&] { return a.messages().size() == 3 && b.messages().size() == 3; }));
    const auto onA = a.messages();
    EXPECT_EQ(onA, b.messages()) << "same Ids, same order on every node";
    EXPECT_EQ(onA[0].second, "first");
    EXPECT_EQ(onA[1].second, "second");
    EXPECT_EQ(onA[2].second, "third");
    EXPECT_LT(onA[0].first, onA[1].first);
    EXPECT_LT(onA[1].first, onA[2].first);
    const std::string after = "?after=" + std::to_string(onA[0].first);
    const std::vector<std::pair<Poco::UInt64, std::string>> lastTwo(onA.begin() + 1, onA.end());
    EXPECT_EQ(b.messages(after), lastTwo);
    // A stored two of the three (first and third). B applied all three, its own included, and its
    // local store holds three.
    EXPECT_EQ(a.metric("quorvane_cluster_messages_stored_total"), "2");
    EXPECT_EQ(b.metric("quorvane_cluster_messages_applied_total"), "3");
    EXPECT_EQ(b.metric("quorvane_messages_stored_total"), "3");
}

TEST(ClusterMessages, AWaitOnOneNodeWakesForAMessageSentOnAnother)
{
    REQUIRE_NATS_SERVER();
    NatsServer nats(freePort());
    Node a(nats.url());
    Node b(nats.url());
    ASSERT_TRUE(messagesReady(a));
    ASSERT_TRUE(messagesReady(b));
    // The long-polling request runs on its own thread so the test can send the message that should
    // wake it.
    auto waiting = std::async(std::launch::async, [&]
                              { return httpExchange(b.port(), request("GET", "/messages?wait=10", "")); });
    // Waiting until B counts one waiting request makes sure the GET is parked before the message
    // is sent, not answered empty too early.
    ASSERT_TRUE(soon([&] { return b.metric("quorvane_requests_waiting") == "1"; }));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(a.send("Miner01", "wake up").status, 204);
    // The wait asked for 10 s. An answer within 5 s shows the message woke it rather than its time
    // running out.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the wait was not woken";
    const Answer answer = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    ASSERT_EQ(answer.status, 200);
    const auto found = listedMessages(answer.body);
    ASSERT_EQ(found.size(), 1u) << answer.body;
    EXPECT_EQ(found[0].second, "wake up");
    EXPECT_EQ(found[0], a.messages().at(0));
}

TEST(ClusterMessages, ANodeThatJoinsLateReadsTheKeptMessages)
{
    REQUIRE_NATS_SERVER();
    NatsServer nats(freePort());
    Node a(nats.url());
    ASSERT_TRUE(messagesReady(a));
    for (const char* text : {"one", "two", "three"})
        ASSERT_EQ(a.send("Miner01", text).status, 204);
    Node late(nats.url());
    ASSERT_TRUE(messagesReady(late));
    EXPECT_TRUE(soon([&] { return late.messages().size() == 3; }));
    EXPECT_EQ(late.messages(), a.messages());
    // And what is sent from now on continues the same Ids on both.
    ASSERT_EQ(late.send("Scout", "four").status, 204);
    EXPECT_TRUE(soon([&] { return a.messages().size() == 4; }));
    EXPECT_EQ(late.messages(), a.messages());
}

TEST(ClusterMessages, AMessageThatCannotBeStoredIsRefusedWith503AndItsReason)
{
    REQUIRE_NATS_SERVER();
    struct Case
    {
        const char* what;
        bool natsRuns;
        bool jetStream;
    };
    // The first case has no server at all. The second runs one without -js, so the node connects
    // but has no JetStream.
    for (const Case c : {Case{"NATS away", false, false}, Case{"JetStream off", true, false}})
    {
        const Poco::UInt16 natsPort = freePort();
        std::unique_ptr<NatsServer> pNats;
        if (c.natsRuns)
            pNats = std::make_unique<NatsServer>(natsPort, std::filesystem::path(), c.jetStream);
        Node node("nats://127.0.0.1:" + std::to_string(natsPort));
        if (c.natsRuns)
        {
            ASSERT_TRUE(soon([&] { return node.metric("quorvane_cluster_connected") == "1"; })) << c.what;
        }
        const Answer answer = node.send("Miner01", "lost?");
        EXPECT_EQ(answer.status, 503) << c.what;
        EXPECT_NE(answer.body.find("Message not stored"), std::string::npos) << c.what << ": " << answer.body;
        // A newline count of exactly 1 means the reason fits on a single line.
        EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << "one line: " << answer.body;
        EXPECT_TRUE(node.messages().empty()) << c.what;
        EXPECT_EQ(node.metric("quorvane_cluster_messages_refused_total"), "1") << c.what;
    }
}

TEST(ClusterMessages, AStreamWhoseStoreWasLostIsRefusedNotToldStored)
{
    REQUIRE_NATS_SERVER();
    const struct
    {
        std::chrono::milliseconds reconnectWait;
        // Before this node comes back, a node started on the new store sends past its last Id.
        bool othersSendFirst;
        // Messages this node held; one that held none has nothing to skip, and goes on.
        int held;
        int status;
        std::string said;
    } cases[] = {
        {100ms, false, 2, 503, "went back to Id 0, below the 2 this node holds"},
        {10000ms, true, 2, 503, "was made anew, its Ids started again below the 2 this node holds"},
        {100ms, false, 0, 204, ""},
    };
    // Each case gets its own two store directories and port, so the server after the restart
    // starts with an empty store.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.said);
        // Both directories are declared before pNats, so they outlive the servers that use them.
        TempDirectory before;
        TempDirectory after;
        const Poco::UInt16 natsPort = freePort();
        const std::string url = "nats://127.0.0.1:" + std::to_string(natsPort);
        auto pNats = std::make_unique<NatsServer>(natsPort, before.path());
        // A reconnectWait of 10 s keeps A away long enough for B to send first in the second case.
        Node a(url, "test", c.reconnectWait);
        ASSERT_TRUE(messagesReady(a));
        for (int i = 0; i < c.held; ++i)
            ASSERT_EQ(a.send("Miner01", "held " + std::to_string(i)).status, 204);

        // nats-server comes back without its store: the stream starts its Ids again at 1.
        pNats.reset();
        // The old server must be seen as gone before the new one starts on the same port.
        ASSERT_TRUE(soon([&] { return a.metric("quorvane_cluster_messages_ready") == "0"; }));
        pNats = std::make_unique<NatsServer>(natsPort, after.path());
        // B runs only inside this block and has already sent b1 to b3 before it is destroyed, so
        // the new stream's Ids pass what A held.
        if (c.othersSendFirst)
        {
            Node b(url);
            ASSERT_TRUE(messagesReady(b));
            for (const char* text : {"b1", "b2", "b3"})
                ASSERT_EQ(b.send("Scout", text).status, 204);
        }
        Answer answer;
        // 503 answers are retried for up to 20 s until one either succeeds or names the restart as
        // its reason. Refusals while A is still reconnecting do not end the loop.
        ASSERT_TRUE(soon(
            [&]
            {
                answer = a.send("Scout", "after");
                return answer.status != 503 ||
                       answer.body.find("restart the world's nodes") != std::string::npos;
            },
            20s))
            << answer.status << " " << answer.body;
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_NE(answer.body.find(c.said), std::string::npos) << answer.body;
        // On 204 A keeps only "after", since it held none. On 503 it still keeps its held messages
        // and nothing new.
        EXPECT_EQ(a.messages().size(), static_cast<std::size_t>(c.status == 204 ? 1 : c.held)) << answer.body;
    }
}

TEST(ClusterMessages, WhileNatsIsStoppedMessagesAreRefusedAndOnceBackTheIdsGoOn)
{
    REQUIRE_NATS_SERVER();
    TempDirectory store;
    const Poco::UInt16 natsPort = freePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(natsPort);
    // Both servers share one store directory, so the stream and its sequence survive the restart.
    auto pNats = std::make_unique<NatsServer>(natsPort, store.path());
    Node a(url);
    Node b(url);
    ASSERT_TRUE(messagesReady(a));
    ASSERT_TRUE(messagesReady(b));
    ASSERT_EQ(a.send("Miner01", "before").status, 204);

    pNats.reset();
    ASSERT_TRUE(soon([&] { return a.metric("quorvane_cluster_messages_ready") == "0"; }));
    // Refused while NATS is down. This message takes no Id, which the check on consecutive Ids
    // below relies on.
    EXPECT_EQ(a.send("Miner01", "meanwhile").status, 503);

    pNats = std::make_unique<NatsServer>(natsPort, store.path());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(messagesReady(a));
    ASSERT_TRUE(messagesReady(b));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_EQ(b.send("Scout", "after").status, 204);
    ASSERT_TRUE(soon([&] { return a.messages().size() == 2 && b.messages().size() == 2; }));
    const auto onA = a.messages();
    EXPECT_EQ(onA, b.messages());
    EXPECT_EQ(onA[0].second, "before");
    EXPECT_EQ(onA[1].second, "after");
    // "after" takes the Id right after "before", so the refused "meanwhile" used none.
    EXPECT_EQ(onA[1].first, onA[0].first + 1) << "the stream kept its sequence over the restart";
}
