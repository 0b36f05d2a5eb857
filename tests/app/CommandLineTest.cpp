/*
 * Runs the server binary with command-line options and checks its output and exit status. Help and
 * version print and exit with 0. Refused options print a reason, then the usage line, and exit
 * with 2. The --config option changes which file is read. With --no-pause, a start-up failure
 * exits with 1 at once instead of waiting.
 */
#include "TestBinary.h"
#include "TestHttp.h"

#include <gtest/gtest.h>

namespace
{

// Every refusal prints this after its reason, and --help output starts with it. The trailing
// newline matters because matches are made on the start of the output.
const std::string usageLine = "Usage: quorvane [--config FILE] [--no-pause]\n";

} // namespace

TEST(CommandLine, HelpAndVersionPrintAndEndAtOnce)
{
    struct Case
    {
        // The option passed alone, with no config file written for the run.
        std::string option;
        std::string start; // of the whole output
    } cases[] = {
        {"--version", std::string("quorvane ") + QUORVANE_VERSION + "\n"},
        {"--help", usageLine},
    };
    for (const Case& c : cases)
    {
        Binary binary;
        binary.start(false, {c.option});
        const int status = binary.wait().first;
        // rfind with position 0 only tries a match at index 0. So it returns 0 exactly when the
        // output begins with the expected text, and npos otherwise.
        EXPECT_EQ(binary.output().rfind(c.start, 0), 0u) << binary.output();
        EXPECT_EQ(status, 0) << c.option;
    }
}

TEST(CommandLine, RefusedOptionsPrintTheUsageAndEndWithStatusTwo)
{
    struct Case
    {
        // The arguments given after the program name; each case is started as its own process.
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--port", "80"}, "quorvane: unknown option --port\n"},
        {{"config.json"}, "quorvane: unknown option config.json\n"},
        {{"--no-pause", "--config"}, "quorvane: --config needs a file\n"},
        {{"--config="}, "quorvane: --config needs a file\n"},
        {{"--config", "a.json", "--config=b.json"}, "quorvane: --config given twice\n"},
    };
    // Every binary is started before any is waited on, so the cases run side by side rather than
    // one after another.
    std::vector<std::unique_ptr<Binary>> binaries;
    for (const Case& c : cases)
    {
        binaries.push_back(std::make_unique<Binary>());
        // A usable config is written for each case so that the refusal can come only from the
        // arguments.
        binaries.back()->configure(R"({"Port": 0, "Password": "pw"})");
        binaries.back()->start(false, c.args);
    }
    for (std::size_t i = 0; i < binaries.size(); ++i)
    {
        const int status = binaries[i]->wait().first;
        // Case i pairs with binary i because both were filled in the same order. The reason must
        // be followed directly by the usage line.
        EXPECT_EQ(binaries[i]->output().rfind(cases[i].why + usageLine, 0), 0u) << binaries[i]->output();
        EXPECT_EQ(status, 2) << cases[i].why;
    }
}

TEST(CommandLine, ConfigOptionReadsTheFileGivenInsteadOfTheOneBesideTheProgram)
{
    // One pass gives a bare name, which the server finds in the work directory; the other gives
    // the full path.
    for (const bool relative : {true, false})
    {
        Binary binary;
        // The file beside the program holds a different password. A 200 for "given" shows the
        // --config file was read instead.
        binary.configure(R"({"Port": 0, "Password": "beside"})");
        binary.writeFile(binary.dir() / "work" / "world.json", R"({"Port": 0, "Password": "given"})");
        binary.start(false,
                     {"--config", relative ? "world.json" : (binary.dir() / "work" / "world.json").string()});
        // Port 0 lets the server take any free port, and servingPort reports the one it took. The
        // test treats 0 as not serving.
        const Poco::UInt16 port = binary.servingPort();
        ASSERT_NE(port, 0) << binary.output();
        const Answer answer =
            httpExchange(port, request("POST", "/updatePosition", report("\"Bot\"", "1", "2", "3"),
                                       "Password: given\r\n"));
        EXPECT_EQ(answer.status, 200) << answer.raw;
    }
}

// Without --no-pause the same failures wait 20 seconds (see the start-up tests).
TEST(CommandLine, NoPauseEndsAStartupFailureAtOnceWithStatusOne)
{
    struct Case
    {
        std::optional<std::string> config; // nothing: no file at all
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {std::nullopt,
         {"--no-pause"},
         "Cannot open config.json Please make sure that the file is in the same directory as Quorvane and is "
         "not opened in any other program\n"},
        {std::nullopt,
         {"--no-pause", "--config", "world.json"},
         "Cannot open world.json: No such file or directory. Shutting down\n"},
        {"{\"Port\":",
         {"--config=world.json", "--no-pause"},
         "Error during parsing world.json. Please make sure the file is in valid json format\n"},
        {R"({"Port": 1})",
         {"--no-pause", "--config", "world.json"},
         "Cannot find Password in world.json. Shutting down\n"},
        {R"({"Port": 70000, "Password": "pw"})",
         {"--no-pause", "--config", "world.json"},
         "Invalid Port in world.json: Value too large. Shutting down\n"},
    };
    for (const Case& c : cases)
    {
        Binary binary;
        // With no config, nothing is written, so the first case falls back to config.json and
        // reports the open failure for that name.
        if (c.config)
            binary.writeFile(binary.dir() / "work" / "world.json", *c.config);
        // The cases show that --no-pause and --config can come in either order, as either --config
        // FILE or --config=FILE.
        binary.start(false, c.args);
        // wait gives the exit status and the elapsed seconds.
        const auto [status, seconds] = binary.wait();
        // The message names the file from --config, not config.json, except when no --config is
        // given.
        EXPECT_EQ(binary.output(), "Starting navigation...\n" + c.message);
        EXPECT_EQ(status, 1) << c.message;
        // Below the 20-second pause, above any start-up even on a loaded machine.
        EXPECT_LT(seconds, 18) << c.message;
    }
}
