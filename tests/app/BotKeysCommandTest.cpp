#include "TestBinary.h"
#include "TestHttp.h"
#include "routes/BotKeys.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

struct ToolRun
{
    int status;
    std::string output; // standard output and error together
    std::string key;    // the line that is a key, if any
};

// quorvane with the arguments, run to its end in a directory of its own.
ToolRun runTool(const std::vector<std::string>& args, const std::string& prelude = "")
{
    Binary binary;
    binary.start(false, args, prelude);
    const int status = binary.wait().first;
    ToolRun run{status, binary.output(), ""};
    std::smatch found;
    if (std::regex_search(run.output, found, std::regex("(^|\n)([A-Za-z0-9_-]{43})\n")))
        run.key = found[2];
    return run;
}

std::string fileText(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string reportWith(const std::string& key, const std::string& name,
                       const std::string& connection = "close")
{
    return request("POST", "/updatePosition", report("\"" + name + "\"", "1", "2", "3"),
                   "Password: " + key + "\r\nConnection: " + connection + "\r\n");
}

int statusOf(Poco::UInt16 port, const std::string& key, const std::string& name)
{
    return httpExchange(port, reportWith(key, name)).status;
}

} // namespace

TEST(BotKeysCommand, AddAndRemoveBotsWriteOnlyHashes)
{
    Binary place; // a directory for the keys file
    const fs::path file = place.dir() / "work" / "keys.json";

    const ToolRun miner = runTool({"--add-bot", "Miner01", "--keys", file.string()});
    ASSERT_EQ(miner.status, 0) << miner.output;
    ASSERT_EQ(miner.key.size(), 43u) << miner.output;
    const ToolRun scout = runTool({"--add-bot=Scout", "--keys=" + file.string()});
    ASSERT_EQ(scout.status, 0) << scout.output;
    EXPECT_NE(scout.key, miner.key);

    BotKeys::Entries entries = BotKeys::read(file);
    const BotKeys::Entries expected{{"Miner01", BotKeys::digestOf(miner.key)},
                                    {"Scout", BotKeys::digestOf(scout.key)}};
    EXPECT_EQ(entries, expected);
    // Neither key is on disk, only their hashes; the file is its owner's alone.
    EXPECT_EQ(fileText(file).find(miner.key), std::string::npos);
    struct stat status
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A new key for a known bot replaces the old one; its mode stays as the operator set it.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const ToolRun again = runTool({"--add-bot", "Miner01", "--keys", file.string()});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(BotKeys::read(file).at(0),
              (std::pair<std::string, BotKeys::Digest>("Miner01", BotKeys::digestOf(again.key))));
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    const ToolRun removed = runTool({"--remove-bot", "Miner01", "--keys", file.string()});
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.key, "");
    entries = BotKeys::read(file);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "Scout");

    // What cannot be done changes nothing and ends with status 1 (2 for a wrong command line).
    const std::string before = fileText(file);
    struct Case
    {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--remove-bot", "Nobody", "--keys", file.string()}, 1},
        {{"--add-bot", "", "--keys", file.string()}, 2},
        {{"--add-bot", "Bad\tName", "--keys", file.string()}, 1},
        {{"--add-bot", "Bad\xff\xfeName", "--keys", file.string()}, 1}, // the file holds UTF-8 only
        {{"--add-bot", std::string(255, 'a') + "\"", "--keys", file.string()}, 1}, // 257 bytes as written
        {{"--add-bot", "A", "--remove-bot", "B", "--keys", file.string()}, 2},
        {{"--keys", file.string()}, 2},
        {{"--add-bot", "A"}, 1},                                        // no config.json beside the program
        {{"--add-bot", "A", "--keys", file.parent_path().string()}, 1}, // a directory
    };
    for (const Case& c : cases)
    {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_EQ(run.key, "") << run.output;
    }
    EXPECT_EQ(fileText(file), before);
    EXPECT_FALSE(fs::exists(file.parent_path().string() + ".new"));
    // A configuration the tool cannot use is said on standard error: KEY=$(...) takes nothing.
    for (const char* config : {"nothere.json", "broken.json"})
    {
        place.writeFile(place.dir() / "broken.json", "{broken");
        const ToolRun quiet =
            runTool({"--add-bot", "A", "--config", (place.dir() / config).string()}, "exec 2>/dev/null; ");
        EXPECT_EQ(quiet.status, 1) << config;
        EXPECT_EQ(quiet.output, "") << config;
    }
    std::ofstream(file) << "{broken";
    EXPECT_EQ(runTool({"--add-bot", "Miner01", "--keys", file.string()}).status, 1);
    EXPECT_EQ(fileText(file), "{broken");

    // A link to a file not made yet: the file is made where the link points, the link stays.
    const fs::path link = place.dir() / "linked.json";
    fs::create_directories(place.dir() / "store");
    fs::create_symlink("store/keys.json", link);
    const ToolRun linked = runTool({"--add-bot", "Scout", "--keys", link.string()});
    ASSERT_EQ(linked.status, 0) << linked.output;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(BotKeys::read(place.dir() / "store" / "keys.json").size(), 1u);
}

TEST(BotKeysCommand, ChangesMadeAtOnceAreAllKeptAndAKeyNoOneSawIsNot)
{
    Binary place;
    const fs::path file = place.dir() / "work" / "keys.json";
    std::vector<std::unique_ptr<Binary>> runs;
    for (int i = 0; i < 8; ++i)
    {
        runs.push_back(std::make_unique<Binary>());
        runs.back()->start(false, {"--add-bot", "Bot" + std::to_string(i), "--keys", file.string()});
    }
    BotKeys::Entries expected;
    for (int i = 0; i < 8; ++i)
    {
        const int status = runs[i]->wait().first;
        const std::string output = runs[i]->output();
        ASSERT_EQ(status, 0) << output;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(output, found, std::regex("(^|\n)([A-Za-z0-9_-]{43})\n"))) << output;
        expected.emplace_back("Bot" + std::to_string(i), BotKeys::digestOf(found[2]));
    }
    BotKeys::Entries entries = BotKeys::read(file);
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);

    // A new key that could not be shown (standard output full, or closed) does not replace
    // the one the bot has.
    const std::string before = fileText(file);
    for (const char* output : {"exec >/dev/full; ", "exec >&-; "})
    {
        Binary blind;
        blind.start(false, {"--add-bot", "Bot0", "--keys", file.string()}, output);
        const int status = blind.wait().first;
        EXPECT_EQ(status, 1) << output << blind.output();
        EXPECT_EQ(fileText(file), before) << output;
        EXPECT_FALSE(fs::exists(file.string() + ".new")) << output;
    }
}

TEST(BotKeysCommand, SighupReadsTheFileAgainWithoutDroppingAKeptConnection)
{
    Binary server;
    const fs::path config = server.dir() / "bin" / "config.json";
    server.configure(R"({"Port": 0, "Password": "operator-password-0123456789", "KeepAlive": true,
                         "BotKeys": "keys.json"})");
    // Through the configuration's BotKeys, beside it.
    const ToolRun miner = runTool({"--add-bot", "Miner01", "--config", config.string()});
    ASSERT_EQ(miner.status, 0) << miner.output;
    ASSERT_TRUE(fs::exists(server.dir() / "bin" / "keys.json"));

    server.start();
    const Poco::UInt16 port = server.servingPort();
    ASSERT_NE(port, 0) << server.output();
    EXPECT_NE(server.waitFor("Bot keys: ").find("Bot keys: 1 bots, from "), std::string::npos)
        << server.output();

    Poco::Net::StreamSocket kept = connectTo(port);
    std::string pending;
    const auto keptReport = [&]
    {
        const std::string text = reportWith(miner.key, "Miner01", "keep-alive");
        kept.sendBytes(text.data(), static_cast<int>(text.size()));
        return readOneAnswer(kept, pending).status;
    };
    ASSERT_EQ(keptReport(), 200);

    const ToolRun scout = runTool({"--add-bot", "Scout", "--config", config.string()});
    ASSERT_EQ(scout.status, 0) << scout.output;
    EXPECT_EQ(statusOf(port, scout.key, "Scout"), 501);
    server.signal(SIGHUP);
    server.waitFor("Bot keys read again from ");
    EXPECT_NE(server.output().find(": 2 bots\n"), std::string::npos) << server.output();
    EXPECT_EQ(statusOf(port, scout.key, "Scout"), 200);
    EXPECT_EQ(keptReport(), 200);

    // A bad file keeps the keys in force and says why.
    const std::string good = fileText(server.dir() / "bin" / "keys.json");
    server.writeFile(server.dir() / "bin" / "keys.json", "{\"Scout\": 12}");
    server.signal(SIGHUP);
    server.waitFor("Cannot read the bot keys again from ");
    EXPECT_NE(
        server.output().find("the key of \"Scout\" is not \"sha256:\" and 64 hex digits; the 2 keys read "
                             "before stay in force"),
        std::string::npos)
        << server.output();
    EXPECT_EQ(statusOf(port, scout.key, "Scout"), 200);
    server.writeFile(server.dir() / "bin" / "keys.json", good);

    // A removed bot is refused at its next request, on its kept connection too.
    ASSERT_EQ(runTool({"--remove-bot", "Miner01", "--config", config.string()}).status, 0);
    server.signal(SIGHUP);
    server.waitFor(": 1 bots\n");
    EXPECT_EQ(keptReport(), 501);
    EXPECT_EQ(statusOf(port, scout.key, "Scout"), 200);
    // Never a key in what the server prints.
    EXPECT_EQ(server.output().find(miner.key), std::string::npos);
    EXPECT_EQ(server.output().find(scout.key), std::string::npos);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().first, 0) << server.output();
}

TEST(BotKeysCommand, ABadKeysFileStopsTheStart)
{
    Binary binary;
    binary.configure(R"({"Port": 0, "Password": "operator-password-0123456789", "BotKeys": "missing.json"})");
    binary.start(false, {"--no-pause"});
    const int status = binary.wait().first;
    EXPECT_EQ(status, 1);
    EXPECT_NE(binary.output().find("Cannot read the bot keys from "), std::string::npos) << binary.output();
    EXPECT_NE(
        binary.output().find("missing.json: cannot open it: No such file or directory. Shutting down\n"),
        std::string::npos)
        << binary.output();
}
