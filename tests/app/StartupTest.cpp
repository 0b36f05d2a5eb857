#include "TestBinary.h"
#include "TestHttp.h"

#include <Poco/Net/NetException.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace
{

const std::string openMessage =
    "Cannot open config.json Please make sure that the file is in the same directory as "
    "Quorvane and is not opened in any other program\n";
const std::string parseMessage =
    "Error during parsing config.json. Please make sure the file is in valid json format\n";

std::string reportAs(Poco::UInt16 port, const std::string& password)
{
    return httpExchange(port, request("POST", "/updatePosition", report("\"Bot\"", "1", "2", "3"),
                                      "Password: " + password + "\r\n"))
        .statusLine;
}

} // namespace

TEST(Startup, ServesBesideItsExecutableWithAMaskedBanner)
{
    struct Case
    {
        std::string config;
        bool bareName;
        std::string password;
        std::string banner;
    } cases[] = {
        {R"({"Port": 0, "Password": "pw", "Other": [1, {}]})", false, "pw", "Password: ********"},
        {R"({"Password": 1234, "Port": "0"})", false, "1234", "Password: ********"},
        {R"({"Port": 0.5, "Password": ""})", false, "", "Password: (empty)"},
        {R"({"Port": 0, "Password": "pw"})", true, "pw", "Password: ********"},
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
        EXPECT_EQ(binary.output(), "Starting navigation...\nNavigation running on port: " +
                                       std::to_string(port) + "\nListening on address: 0.0.0.0\n" + c.banner + "\n");
        EXPECT_EQ(reportAs(port, c.password), "HTTP/1.1 200 OK") << c.config;
        EXPECT_EQ(reportAs(port, c.password + "x"), "HTTP/1.1 501 Not Implemented") << c.config;
    }
}

TEST(Startup, FractionalPortIsCutToItsWholePart)
{
    Binary binary;
    const Poco::UInt16 port = freePort();
    binary.configure("{\"Port\": " + std::to_string(port) + ".5, \"Password\": \"pw\"}");
    binary.start();
    EXPECT_EQ(binary.servingPort(), port) << binary.output();
}

// Every failure pauses 20 seconds: the cases run side by side.
TEST(Startup, UnusableConfigurationEndsWithStatusOneAfterThePause)
{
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
        std::string message;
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
        {R"({"Port": "port", "Password": "pw"})",
         "Invalid Port in config.json: Not a valid unsigned integer: port. Shutting down\n"},
        {R"({"Port": null, "Password": "pw"})",
         "Invalid Port in config.json: Can not convert empty value. Shutting down\n"},
        {R"({"Port": 1, "Password": null})",
         "Invalid Password in config.json: Can not convert empty value. Shutting down\n"},
        {R"({"Port": 1, "Password": " pw"})", blankPassword},
        {R"({"Port": 1, "Password": "pw\t"})", blankPassword},
        {"{\"Port\": " + std::to_string(taken) + ", \"Password\": \"pw\"}",
         "Cannot listen on port " + std::to_string(taken) + ": Address already in use. Shutting down\n"},
        // A bare name looks in the working directory only, not beside the executable.
        {R"({"Port": 0, "Password": "pw"})", openMessage, true},
    };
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
        const std::string what = cases[i].config.value_or("(no file)");
        EXPECT_EQ(binaries[i]->output(), "Starting navigation...\n" + cases[i].message) << what;
        EXPECT_EQ(status, 1) << what;
        EXPECT_GE(seconds, 19.5) << what;
    }
}

TEST(Startup, RaisesItsOpenFileLimitSoWaitingConnectionsFit)
{
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "pw"})");
    binary.start(false, {}, "ulimit -Sn 1024; ");
    ASSERT_NE(binary.servingPort(), 0);
    std::ifstream limits("/proc/" + std::to_string(binary.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0)
    {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
}
