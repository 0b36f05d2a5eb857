#include "TestBinary.h"
#include "TestHttp.h"
#include "app/ClusterWire.h"
#include "app/Program.h"

#include <Poco/Net/NetException.h>
#include <Poco/Process.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

using namespace std::chrono_literals;

TEST(ClusterWire, ABatchReadsBackAsWrittenAndBrokenBytesAreRefusedWhole)
{
    const auto now = PlayerClock::now();
    SharedReport first{"Miner01", 1520, 884, 7, {123456789, 0}, now - 3ms};
    SharedReport second{"\"quoted\"\n", 0, 0xFFFFFFFFu, 1, {-5, 0}, now};
    BatchWriter writer;
    writer.begin(42);
    writer.add(first, now);
    writer.add(second, now);
    const std::string bytes = writer.finish(987654321);

    ReceivedBatch batch;
    ASSERT_TRUE(readBatch(bytes.data(), bytes.size(), 256, batch));
    EXPECT_EQ(batch.node, 42u);
    EXPECT_EQ(batch.sentAt, 987654321);
    ASSERT_EQ(batch.reports.size(), 2u);
    EXPECT_EQ(batch.reports[0].report.name, "Miner01");
    EXPECT_EQ(batch.reports[0].report.text, makeReport("Miner01", 1520, 884, 7).text);
    EXPECT_EQ(batch.reports[0].stamp.at, 123456789);
    EXPECT_EQ(batch.reports[0].stamp.node, 42u);
    EXPECT_EQ(batch.reports[0].age, std::chrono::microseconds(3000));
    EXPECT_EQ(batch.oldest, std::chrono::microseconds(3000));
    EXPECT_EQ(batch.reports[1].report.name, "\"quoted\"\n");
    EXPECT_EQ(batch.reports[1].report.y, 0xFFFFFFFFu);
    EXPECT_EQ(batch.reports[1].stamp.at, -5);

    // Every cut but the whole is refused, and so is another version.
    for (std::size_t size = 0; size < bytes.size(); ++size)
    {
        const bool whole = size == 17 || size == 17 + 26 + first.name.size();
        EXPECT_EQ(readBatch(bytes.data(), size, 256, batch), whole) << size;
    }
    std::string other = bytes;
    other[0] = 2;
    EXPECT_FALSE(readBatch(other.data(), other.size(), 256, batch));

    // A name past the limit, as written in an answer, is left out and counted.
    ASSERT_TRUE(readBatch(bytes.data(), bytes.size(), 8, batch));
    EXPECT_EQ(batch.reports.size(), 1u);
    EXPECT_EQ(batch.refused, 1u);
    ASSERT_TRUE(readBatch(bytes.data(), bytes.size(), 10, batch)); // 9 bytes raw, 13 written
    EXPECT_EQ(batch.reports.size(), 1u);
    EXPECT_EQ(batch.reports[0].report.name, "Miner01");
}

namespace
{

std::string natsServerPath()
{
    for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
    {
        if (std::filesystem::exists(path))
            return path;
    }
    return "";
}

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

// A real nats-server on 127.0.0.1, ended with the test.
class NatsServer
{
public:
    explicit NatsServer(Poco::UInt16 port) : _port(port)
    {
        _pHandle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
            natsServerPath(), {"-a", "127.0.0.1", "-p", std::to_string(port)}, nullptr, &_output, &_output));
        for (int i = 0; i < 100 && !accepts(port); ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~NatsServer()
    {
        Poco::Process::kill(*_pHandle);
        _pHandle->wait();
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(_port); }

private:
    Poco::UInt16 _port;
    // A few lines at its start and end, never read: the pipe holds them.
    Poco::Pipe _output;
    std::unique_ptr<Poco::ProcessHandle> _pHandle;
};

// A node of a world, in this process, on a port the system chose.
class Node
{
public:
    explicit Node(const std::string& url, const std::string& world = "test")
    {
        Settings settings;
        settings.password = "secret";
        settings.address = "127.0.0.1";
        settings.nats = {url};
        settings.world = world;
        Limits limits;
        limits.clusterReconnectWait = 100ms;
        _pProgram = buildProgram(settings, limits);
        _pProgram->pFront->start();
    }
    Poco::UInt16 port() const { return _pProgram->pFront->port(); }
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
        const std::size_t at = body.find("\n" + name + " ");
        if (at == std::string::npos)
            return "";
        const std::size_t from = at + name.size() + 2;
        return body.substr(from, body.find('\n', from) - from);
    }

private:
    std::unique_ptr<Program> _pProgram;
};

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
    Node elsewhere(nats.url(), "other");
    ASSERT_TRUE(soon([&] { return a.metric("quorvane_cluster_connected") == "1"; }));
    ASSERT_TRUE(soon([&] { return b.metric("quorvane_cluster_connected") == "1"; }));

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
    for (Node* pNode : {&a, &b})
        EXPECT_TRUE(soon([&] { return pNode->players()["Runner"] == "40,0,0"; }))
            << pNode->players()["Runner"];
}

TEST(Cluster, ANodeStartedWithoutNatsServesAloneAndJoinsWhenNatsComes)
{
    REQUIRE_NATS_SERVER();
    const Poco::UInt16 natsPort = freePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(natsPort);
    Node a(url);
    EXPECT_EQ(a.metric("quorvane_cluster_connected"), "0");
    const Answer alone = a.report("Early", 1);
    ASSERT_EQ(alone.status, 200);
    EXPECT_EQ(listedPlayers(alone.body).count("Early"), 1u);
    EXPECT_TRUE(soon([&] { return a.metric("quorvane_cluster_reports_dropped_total") == "1"; }))
        << "nothing is kept for NATS meanwhile";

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
    const std::string said = binary.waitFor("serving this node's bots alone until it comes");
    EXPECT_NE(said.find("Cannot reach NATS at nats://127.0.0.1:" + std::to_string(natsPort)),
              std::string::npos)
        << said;
    const Answer answer =
        httpExchange(port, request("POST", "/updatePosition", report("\"Alone\"", "1", "2", "3"),
                                   "Password: sixteen--letters\r\n"));
    EXPECT_EQ(answer.status, 200);
    {
        NatsServer nats(natsPort);
        binary.waitFor("Joined world through NATS");
    }
    binary.waitFor("Lost NATS at");
    binary.signal(SIGTERM);
    EXPECT_EQ(binary.wait().first, 0);
    const std::string output = binary.output();
    EXPECT_EQ(output.find("Cannot reach NATS"), output.rfind("Cannot reach NATS")) << output;
    EXPECT_EQ(output.find("Lost NATS"), output.rfind("Lost NATS")) << "said once per loss:\n" << output;
}
