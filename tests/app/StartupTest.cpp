/*
 * Starts the server binary with many config.json contents and checks its console output, exit
 * status and what its listener accepts. A usable config must print a fixed banner with the
 * password masked, adding a warning for a short or empty password. The server must then accept the
 * right password and reject a wrong one. An unusable config must print exactly one message and
 * exit with status 1 after a 20-second pause. Further tests check which addresses the listener
 * takes, truncation of a fractional port, the raised open-file limit and the handling of too many
 * waiting connections.
 */
#include "TestBinary.h"
#include "TestHttp.h"

#include <Poco/Net/NetException.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace
{

// Expected when no config file can be opened, including when start(true) finds nothing in the
// working directory.
const std::string openMessage =
    "Cannot open config.json Please make sure that the file is in the same directory as "
    "Quorvane and is not opened in any other program\n";
const std::string parseMessage =
    "Error during parsing config.json. Please make sure the file is in valid json format\n";

// Sends one position report with the given Password header and returns only the status line.
// Callers compare it with the full "HTTP/1.1 ..." text.
std::string reportAs(Poco::UInt16 port, const std::string& password)
{
    return httpExchange(port, request("POST", "/updatePosition", report("\"Bot\"", "1", "2", "3"),
                                      "Password: " + password + "\r\n"))
        .statusLine;
}

} // namespace

// Printed between the start line and the port line for a non-empty password under 16 characters.
// The 15- and 16-character cases pin that bound from both sides.
const std::string shortWarning =
    "Warning: the password is shorter than 16 characters and can be guessed: the wrong-password limit lets "
    "one address try 21 passwords every 10 seconds (about 181,000 a day), and a client that cycles through "
    "more than 16384 addresses as many as the server answers (thousands a second); use 16 random characters "
    "or more\n";
// Replaces the short warning for an empty password. The banner then shows "(empty)" instead of the
// stars.
const std::string emptyWarning = "Warning: the password is empty, so anyone who reaches the port gets in "
                                 "(with an empty Password header)\n";

TEST(Startup, ServesBesideItsExecutableWithAMaskedBanner)
{
    struct Case
    {
        // The cases show that unknown keys are ignored, that Password may be a number and that
        // Port may be a numeric string or a fraction.
        std::string config;
        // When set, the config is written to work/config.json and the binary is started with the
        // bare-name flag, instead of having the config placed beside the executable.
        bool bareName;
        // The password the requests send. The wrong one is this with "x" appended, so an empty
        // password is tested against "x".
        std::string password;
        // Empty for passwords of 16 characters or more.
        std::string warning;
        std::string banner;
        std::string listen = "0.0.0.0";
    } cases[] = {
        {R"({"Port": 0, "Password": "pw", "Other": [1, {}]})", false, "pw", shortWarning,
         "Password: ********"},
        {R"({"Password": 1234, "Port": "0"})", false, "1234", shortWarning, "Password: ********"},
        {R"({"Port": 0.5, "Password": ""})", false, "", emptyWarning, "Password: (empty)"},
        {R"({"Port": 0, "Password": "pw"})", true, "pw", shortWarning, "Password: ********"},
        {R"({"Port": 0, "Password": "fifteen-letters"})", false, "fifteen-letters", shortWarning,
         "Password: ********"},
        {R"({"Port": 0, "Password": "sixteen--letters"})", false, "sixteen--letters", "",
         "Password: ********"},
        {R"({"Port": 0, "Password": "sixteen--letters", "Address": "0.0.0.0", "KeepAlive": false,
             "TrustedProxies": []})",
         false, "sixteen--letters", "", "Password: ********"},
        {R"({"Port": 0, "Password": "sixteen--letters", "KeepAlive": true, "Address": "127.0.0.1",
             "TrustedProxies": ["127.0.0.1", "::1", "::ffff:10.0.0.1"]})",
         false, "sixteen--letters", "", "Password: ********", "127.0.0.1"},
        {R"({"Port": 0, "Password": "sixteen--letters", "MaxPlayers": 1000000})", false, "sixteen--letters",
         "", "Password: ********"},
        {R"({"Port": 0, "Password": "sixteen--letters", "MaxPlayers": 1})", false, "sixteen--letters", "",
         "Password: ********"},
    };
    for (const Case& c : cases)
    {
        Binary binary;
        if (c.bareName)
            binary.writeFile(binary.dir() / "work" / "config.json", c.config);
        else
            binary.configure(c.config);
        binary.start(c.bareName);
        const Poco::UInt16 port = binary.servingPort();
        ASSERT_NE(port, 0) << binary.output();
        // The whole output must match, in this order: start line, optional warning, port, address,
        // banner. Any extra line fails.
        EXPECT_EQ(binary.output(), "Starting navigation...\n" + c.warning +
                                       "Navigation running on port: " + std::to_string(port) +
                                       "\nListening on address: " + c.listen + "\n" + c.banner + "\n");
        // The password must appear nowhere in the output. For an empty password the check looks
        // for a quoted empty string instead, because find("") always returns 0.
        EXPECT_EQ(binary.output().find(c.password.empty() ? "\"\"" : c.password), std::string::npos);
        EXPECT_EQ(reportAs(port, c.password), "HTTP/1.1 200 OK") << c.config;
        // A wrong password gets 501 Not Implemented, per this expectation, rather than 200.
        EXPECT_EQ(reportAs(port, c.password + "x"), "HTTP/1.1 501 Not Implemented") << c.config;
    }
}

namespace
{

// True when a connection to the address and port is taken.
bool reachable(const std::string& address, Poco::UInt16 port)
{
    try
    {
        // Constructing the socket connects at once. Only a refused connection returns false; any
        // other socket error propagates and fails the test.
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress(address, port));
        return true;
    }
    catch (const Poco::Net::ConnectionRefusedException&)
    {
        return false;
    }
}

} // namespace

TEST(Startup, ListensOnTheAddressGivenOnly)
{
    struct Case
    {
        std::string address; // empty: the key left out
        std::vector<std::string> reachable;
        std::vector<std::string> refused;
    } cases[] = {
        {"", {"127.0.0.1", "127.0.0.2"}, {"::1"}},
        {"0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {"::1"}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"::", {"::1", "127.0.0.1", "127.0.0.2"}, {}},
        {"::1", {"::1"}, {"127.0.0.1"}},
    };
    for (const Case& c : cases)
    {
        Binary binary;
        binary.configure(R"({"Port": 0, "Password": "sixteen--letters")" +
                         (c.address.empty() ? std::string() : ", \"Address\": \"" + c.address + "\"") + "}");
        binary.start();
        const Poco::UInt16 port = binary.servingPort();
        ASSERT_NE(port, 0) << binary.output();
        for (const std::string& address : c.reachable)
            EXPECT_TRUE(reachable(address, port)) << c.address << " from " << address;
        for (const std::string& address : c.refused)
            EXPECT_FALSE(reachable(address, port)) << c.address << " from " << address;
    }
}

TEST(Startup, FractionalPortIsCutToItsWholePart)
{
    Binary binary;
    // A known port is needed here, since with port 0 truncation could not be seen. For example,
    // 40000 written as 40000.5 must serve on 40000.
    const Poco::UInt16 port = freePort();
    binary.configure("{\"Port\": " + std::to_string(port) + ".5, \"Password\": \"pw\"}");
    binary.start();
    EXPECT_EQ(binary.servingPort(), port) << binary.output();
}

// Every failure pauses 20 seconds: the cases run side by side.
TEST(Startup, UnusableConfigurationEndsWithStatusOneAfterThePause)
{
    // This server keeps a port busy so that one case can ask for it and get "Address already in
    // use".
    Binary holder;
    holder.configure(R"({"Port": 0, "Password": "pw"})");
    holder.start();
    const Poco::UInt16 taken = holder.servingPort();
    ASSERT_NE(taken, 0);

    const std::string blankPassword = "Invalid Password in config.json: it starts or ends with a blank, "
                                      "which a header cannot carry. Shutting down\n";
    struct Case
    {
        std::optional<std::string> config; // nothing: no file at all
        // The exact console text after the start line. Long quoted values are cut to a prefix plus
        // "...", as the 100-letter Address keeps 63 letters. CR and LF inside a value print as
        // spaces, so "80\r\n1" shows as "80  1".
        std::string message;
        // Set only for the last case, which starts with a bare name while the config sits beside
        // the executable.
        bool bareName = false;
    } cases[] = {
        {std::nullopt, openMessage},
        {"", parseMessage},
        {"  \n ", parseMessage},
        {"{\"Port\": 1,", parseMessage},
        {"[1, 2]", parseMessage},
        {"\"text\"", parseMessage},
        {"42", parseMessage},
        {"{}", "Cannot find Password in config.json. Shutting down\n"},
        {R"({"password": "pw", "port": 1})", "Cannot find Password in config.json. Shutting down\n"},
        {R"({"Password": "pw", "port": 1})", "Cannot find Port in config.json. Shutting down\n"},
        {R"({"Port": 65536, "Password": "pw"})",
         "Invalid Port in config.json: Value too large. Shutting down\n"},
        {R"({"Port": -1, "Password": "pw"})",
         "Invalid Port in config.json: Value too small. Shutting down\n"},
        // The library would read it as port 0.
        {R"({"Port": 18446744073709551616, "Password": "pw"})",
         "Invalid config.json: a whole number past 2^64 - 1. Shutting down\n"},
        {R"({"Port": "port", "Password": "pw"})",
         "Invalid Port in config.json: Not a valid unsigned integer: port. Shutting down\n"},
        // Line ends quoted in a message stay out of the console's lines.
        {R"({"Port": "80\r\n1", "Password": "pw"})",
         "Invalid Port in config.json: Not a valid unsigned integer: 80  1. Shutting down\n"},
        {R"({"Port": null, "Password": "pw"})",
         "Invalid Port in config.json: Can not convert empty value. Shutting down\n"},
        {R"({"Port": 1, "Password": null})",
         "Invalid Password in config.json: Can not convert empty value. Shutting down\n"},
        {R"({"Port": 1, "Password": " pw"})", blankPassword},
        {R"({"Port": 1, "Password": "pw\t"})", blankPassword},
        {R"({"Port": 1, "Password": "pw", "Address": "x"})",
         "Invalid Address in config.json: \"x\" is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": ""})",
         "Invalid Address in config.json: \"\" is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": "127.1"})",
         "Invalid Address in config.json: \"127.1\" is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": "127.0.0.1:80"})",
         "Invalid Address in config.json: \"127.0.0.1:80\" is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": "[::1]"})",
         "Invalid Address in config.json: \"[::1]\" is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": "localhost"})",
         "Invalid Address in config.json: \"localhost\" is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": 2130706433})",
         "Invalid Address in config.json: 2130706433 is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": null})",
         "Invalid Address in config.json: null is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "KeepAlive": "true"})",
         "Invalid KeepAlive in config.json: \"true\" is not true or false. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "KeepAlive": 1})",
         "Invalid KeepAlive in config.json: 1 is not true or false. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "KeepAlive": null})",
         "Invalid KeepAlive in config.json: null is not true or false. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "MaxPlayers": 0})",
         "Invalid MaxPlayers in config.json: 0 is not a whole number from 1 to 1000000. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "MaxPlayers": 1000001})",
         "Invalid MaxPlayers in config.json: 1000001 is not a whole number from 1 to 1000000. Shutting "
         "down\n"},
        {R"({"Port": 1, "Password": "pw", "MaxPlayers": 18446744073709551615})",
         "Invalid MaxPlayers in config.json: 18446744073709551615 is not a whole number from 1 to 1000000. "
         "Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "MaxPlayers": 500.5})",
         "Invalid MaxPlayers in config.json: 500.5 is not a whole number from 1 to 1000000. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "MaxPlayers": "5000"})",
         "Invalid MaxPlayers in config.json: \"5000\" is not a whole number from 1 to 1000000. Shutting "
         "down\n"},
        {R"({"Port": 1, "Password": "pw", "MaxPlayers": true})",
         "Invalid MaxPlayers in config.json: true is not a whole number from 1 to 1000000. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "TrustedProxies": "127.0.0.1"})",
         "Invalid TrustedProxies in config.json: \"127.0.0.1\" is not an array of IP addresses. Shutting "
         "down\n"},
        {R"({"Port": 1, "Password": "pw", "TrustedProxies": {"a": "127.0.0.1"}})",
         "Invalid TrustedProxies in config.json: {\"a\":\"127.0.0.1\"} is not an array of IP addresses. "
         "Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "TrustedProxies": ["127.0.0.1", "proxy.example.org"]})",
         "Invalid TrustedProxies in config.json: \"proxy.example.org\" is not an IP address. Shutting "
         "down\n"},
        {R"({"Port": 1, "Password": "pw", "TrustedProxies": [["127.0.0.1"]]})",
         "Invalid TrustedProxies in config.json: [\"127.0.0.1\"] is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "TrustedProxies": ["10.0.0.0/8"]})",
         "Invalid TrustedProxies in config.json: \"10.0.0.0/8\" is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Address": ")" + std::string(100, 'a') + R"("})",
         "Invalid Address in config.json: \"" + std::string(63, 'a') +
             "... is not an IP address. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Nats": "127.0.0.1:4222"})",
         "Invalid Nats in config.json: \"127.0.0.1:4222\" is not a nats:// URL or a non-empty array of them. "
         "Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Nats": []})", "Invalid Nats in config.json: [] is not a nats:// "
                                                         "URL or a non-empty array of them. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "Nats": ["nats://127.0.0.1:4222", "nats://a b"]})",
         "Invalid Nats in config.json: \"nats://a b\" is not a nats:// or tls:// URL. Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "World": "alpha.beta"})",
         "Invalid World in config.json: \"alpha.beta\" is not a name of 1 to 64 letters, digits, '-' or '_'. "
         "Shutting down\n"},
        {R"({"Port": 1, "Password": "pw", "World": ""})",
         "Invalid World in config.json: \"\" is not a name of 1 to 64 letters, digits, '-' or '_'. Shutting "
         "down\n"},
        {"{\"Port\": " + std::to_string(taken) + ", \"Password\": \"sixteen--letters\"}",
         "Cannot listen on port " + std::to_string(taken) + ": Address already in use. Shutting down\n"},
        // A bare name looks in the working directory only, not beside the executable.
        {R"({"Port": 0, "Password": "pw"})", openMessage, true},
    };
    // All cases start before any is waited on. The 20-second pauses therefore overlap, and the
    // test takes about one pause rather than one per case.
    std::vector<std::unique_ptr<Binary>> binaries;
    for (const Case& c : cases)
    {
        binaries.push_back(std::make_unique<Binary>());
        if (c.config)
            binaries.back()->configure(*c.config);
        binaries.back()->start(c.bareName);
    }
    for (std::size_t i = 0; i < binaries.size(); ++i)
    {
        const auto [status, seconds] = binaries[i]->wait();
        // Failure messages are labelled with the config text, or "(no file)" for the case that
        // writes none.
        const std::string what = cases[i].config.value_or("(no file)");
        EXPECT_EQ(binaries[i]->output(), "Starting navigation...\n" + cases[i].message) << what;
        EXPECT_EQ(status, 1) << what;
        // 19.5 seconds rather than 20 allows for timing slack while still showing that the pause
        // happened.
        EXPECT_GE(seconds, 19.5) << what;
    }
}

TEST(Startup, RaisesItsOpenFileLimitSoWaitingConnectionsFit)
{
#ifndef __linux__
    // GTEST_SKIP returns from the test body, so the /proc reads below never run on other systems.
    GTEST_SKIP() << "reads the server's limits from /proc, which only Linux has";
#endif
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "pw"})");
    // The soft limit is lowered to 1024 before the server runs, so equal soft and hard limits
    // afterwards show the server raised its soft limit up to the hard one.
    binary.start(false, {}, "ulimit -Sn 1024; ");
    ASSERT_NE(binary.servingPort(), 0);
    std::ifstream limits("/proc/" + std::to_string(binary.pid()) + "/limits");
    std::string line;
    // Reads lines until one starts with "Max open files".
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0)
    {
    }
    // After the label, the row lists the soft limit, the hard limit and the units; only the first
    // two words are read.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
}

TEST(Startup, RunningOutOfWaitingPlacesIsSaidAndBotsAreStillServed)
{
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "pw"})");
    // 400 descriptors: 144 places for connections that wait on their clients.
    binary.start(false, {}, "ulimit -n 400; ");
    const Poco::UInt16 port = binary.servingPort();
    ASSERT_NE(port, 0) << binary.output();
    // Each socket stays open in the vector and sends only part of a request line, so the server
    // keeps it waiting. 300 such sockets exceed the 144 places noted above.
    std::vector<Poco::Net::StreamSocket> waiting;
    for (int i = 0; i < 300; ++i)
    {
        waiting.push_back(connectTo(port));
        waiting.back().sendBytes("GET /pla", 8);
    }
    // The message must show up in the output while the waiting sockets are still open.
    ASSERT_NE(binary.waitFor("at the limit").find("at the limit"), std::string::npos) << binary.output();
    // Five complete reports must still get 200 after the limit is hit.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reportAs(port, "pw"), "HTTP/1.1 200 OK") << i;
    // Said once, however many were closed.
    const std::string output = binary.output();
    // find and rfind return the same position only when the message occurs once, since the line
    // above showed it is present.
    EXPECT_EQ(output.find("at the limit"), output.rfind("at the limit")) << output;
}
