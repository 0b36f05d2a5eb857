/*
 * Reads the configuration file into a Poco JSON object and checks it into Settings, printing a
 * one-line reason on standard output and returning nothing at the first bad value. readConfig
 * opens and parses the file; readSettings requires Port and Password, then hands the optional keys
 * to readOptional and the cluster keys to readCluster. A caller therefore runs readConfig first
 * and passes its object to readSettings. Helpers check IP literals with inet_pton and check NATS
 * URLs and the world's subject token, and weakPasswordWarning derives a guess rate from Limits to
 * warn about short passwords.
 */
#include "Config.h"

#include "Limits.h"
#include "common/Text.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

std::filesystem::path besideConfig(const std::filesystem::path& configFile, const std::string& file)
{
    const std::filesystem::path path(file);
    // "keys.txt" beside "/etc/q/config.json" becomes "/etc/q/keys.txt"; an absolute path is
    // returned unchanged.
    return path.is_absolute() ? path : configFile.parent_path() / path;
}

std::filesystem::path configPath(const char* argv0)
{
    // For a bare argv0 such as "quorvane" the parent path is empty, and the result is just
    // "config.json" in the working directory.
    return std::filesystem::path(argv0).parent_path() / "config.json";
}

std::optional<Poco::JSON::Object> readConfig(std::filesystem::path path, bool given)
{
    // The default file is always called config.json in messages, whatever directory it was found
    // in.
    const std::string name = given ? path.string() : "config.json";
    std::ifstream in(path);
    if (!in && given)
    {
        std::cout << shuttingDown("Cannot open " + name, std::strerror(errno)) << std::endl;
        return std::nullopt;
    }
    if (!in)
    {
        std::cout << "Cannot open config.json "
                  << "Please make sure that the file is in the same directory as Quorvane and is not opened "
                     "in any other program"
                  << std::endl;
        return std::nullopt;
    }
    std::string text;
    try
    {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    catch (const std::exception&)
    {
        // A failed read is treated as empty text and goes on to the checks below.
        text.clear();
    }
    if (hasWholeNumberPast64Bits(text))
    {
        // Read by the library, "Port": 18446744073709551616 would be port 0, any port.
        std::cout << shuttingDown("Invalid " + name, "a whole number past 2^64 - 1") << std::endl;
        return std::nullopt;
    }
    try
    {
        Poco::JSON::Parser parser;
        Poco::JSON::Object::Ptr pObject = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        // A null object is turned into an exception so that it gets the same message as text that
        // is not JSON.
        if (!pObject)
            throw Poco::NullPointerException();
        return *pObject;
    }
    catch (...)
    {
        std::cout << "Error during parsing " << name
                  << ". Please make sure the file is in valid json format\n";
        return std::nullopt;
    }
}

std::string shuttingDown(const std::string& what, const std::string& reason)
{
    std::string line = oneLine(what + ": " + reason);
    // ("Invalid Port", "Out of range") gives "Invalid Port: Out of range. Shutting down"; a reason
    // that already ends in a full stop does not get a second one.
    if (line.empty() || line.back() != '.')
        line += '.';
    return line + " Shutting down";
}

namespace
{

template <typename T>
std::optional<T> setting(const Poco::JSON::Object& config, const std::string& key, const std::string& name)
{
    try
    {
        return config.getValue<T>(key);
    }
    catch (const Poco::Exception& exc)
    {
        // Some Poco exceptions carry an empty message; displayText is the fallback, so the line
        // always gives a reason.
        const std::string reason = exc.message().empty() ? exc.displayText() : exc.message();
        std::cout << shuttingDown("Invalid " + key + " in " + name, reason) << std::endl;
        return std::nullopt;
    }
}

// The value as it stands in the file, cut short, for a message that names it.
std::string jsonText(const Poco::Dynamic::Var& value)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    std::string text = out.str();
    constexpr std::size_t shown = 64;
    // A 100-character value is shown as its first 64 characters followed by "...".
    if (text.size() > shown)
        text = text.substr(0, shown) + "...";
    return text;
}

void refuse(const std::string& key, const std::string& name, const std::string& why)
{
    std::cout << shuttingDown("Invalid " + key + " in " + name, why) << std::endl;
}

std::optional<std::string> address(const Poco::Dynamic::Var& value, const std::string& key,
                                   const std::string& name)
{
    // Only a JSON string can pass, so a number such as 127 is refused even if it could be read as
    // an address.
    if (value.isString() && isAddressLiteral(value.extract<std::string>()))
        return value.extract<std::string>();
    refuse(key, name, jsonText(value) + " is not an IP address");
    return std::nullopt;
}

// The keys added after Port and Password; each may be left out.
bool readOptional(const Poco::JSON::Object& config, const std::string& name, Settings& settings)
{
    if (config.has("Address"))
    {
        const std::optional<std::string> listen = address(config.get("Address"), "Address", name);
        if (!listen)
            return false;
        settings.address = *listen;
    }
    if (config.has("KeepAlive"))
    {
        const Poco::Dynamic::Var value = config.get("KeepAlive");
        // A strict type check: the string "true" or the number 1 is refused.
        if (value.type() != typeid(bool))
        {
            refuse("KeepAlive", name, jsonText(value) + " is not true or false");
            return false;
        }
        settings.keepAlive = value.extract<bool>();
    }
    if (config.has("MaxPlayers"))
    {
        const Poco::Dynamic::Var value = config.get("MaxPlayers");
        // An integer literal only: a fraction, a string or true would be a typo taken as a number.
        Poco::Int64 players = 0;
        try
        {
            // A fraction, string or boolean leaves players at 0, which the range check below
            // refuses.
            if (value.isInteger() && !value.isBoolean())
                players = value.convert<Poco::Int64>();
        }
        catch (const Poco::Exception&)
        {
            // Past 64 bits: refused below as out of range.
        }
        // The range runs from 1 to the default Limits' playersSetting.
        if (players < 1 || players > static_cast<Poco::Int64>(Limits().playersSetting))
        {
            refuse("MaxPlayers", name,
                   jsonText(value) + " is not a whole number from 1 to " +
                       std::to_string(Limits().playersSetting));
            return false;
        }
        settings.maxPlayers = static_cast<std::size_t>(players);
    }
    if (config.has("BotKeys"))
    {
        const Poco::Dynamic::Var value = config.get("BotKeys");
        // An embedded NUL is refused because a path cannot carry one to the file system.
        if (!value.isString() || value.extract<std::string>().empty() ||
            value.extract<std::string>().find('\0') != std::string::npos)
        {
            refuse("BotKeys", name, jsonText(value) + " is not a file name");
            return false;
        }
        settings.botKeys = value.extract<std::string>();
    }
    if (config.has("ReportsPerSecond"))
    {
        const Poco::Dynamic::Var value = config.get("ReportsPerSecond");
        double rate = 0;
        if (value.isNumeric() && !value.isBoolean())
            rate = value.convert<double>();
        // Written as a negation so that NaN fails too; a value that is not numeric keeps rate at 0
        // and is refused.
        if (!(rate > 0 && rate <= Limits().reportsPerSecondSetting))
        {
            refuse("ReportsPerSecond", name, jsonText(value) + " is not a number above 0 and up to 1000000");
            return false;
        }
        settings.reportsPerSecond = rate;
    }
    if (config.has("TrustedProxies"))
    {
        // getArray gives null when the value is not an array.
        const Poco::JSON::Array::Ptr pProxies = config.getArray("TrustedProxies");
        if (!pProxies)
        {
            refuse("TrustedProxies", name,
                   jsonText(config.get("TrustedProxies")) + " is not an array of IP addresses");
            return false;
        }
        // An empty array is accepted and leaves trustedProxies empty; the first bad entry stops
        // the whole read.
        for (std::size_t i = 0; i < pProxies->size(); ++i)
        {
            const std::optional<std::string> proxy =
                address(pProxies->get(static_cast<unsigned>(i)), "TrustedProxies", name);
            if (!proxy)
                return false;
            settings.trustedProxies.push_back(*proxy);
        }
    }
    return true;
}

bool natsUrl(const Poco::Dynamic::Var& value)
{
    if (!value.isString())
        return false;
    const std::string url = value.extract<std::string>();
    const auto scheme = [&](const char* prefix)
    {
        const std::size_t size = std::strlen(prefix);
        return url.size() > size && url.compare(0, size, prefix) == 0;
    };
    if (!scheme("nats://") && !scheme("tls://"))
        return false;
    for (const char c : url)
    {
        // Refuses control characters, space, comma and DEL anywhere in the URL.
        if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == 0x7F)
            return false;
    }
    return true;
}

// NATS subjects are dot-separated tokens; the world's name is one of them.
bool subjectToken(const std::string& text)
{
    // Dots and NATS wildcards such as '*' and '>' fail the character test below, so the name stays
    // a single token.
    constexpr std::size_t MOST = 64;
    if (text.empty() || text.size() > MOST)
        return false;
    for (const char c : text)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool readCluster(const Poco::JSON::Object& config, const std::string& name, Settings& settings)
{
    if (config.has("Nats"))
    {
        const Poco::Dynamic::Var value = config.get("Nats");
        std::vector<std::string> urls;
        // A string that fails natsUrl falls through to getArray, which gives null for a string;
        // like an empty array, it then ends with urls empty and the general message.
        if (value.isString() && natsUrl(value))
            urls.push_back(value.extract<std::string>());
        else if (const Poco::JSON::Array::Ptr pUrls = config.getArray("Nats"))
        {
            for (std::size_t i = 0; i < pUrls->size(); ++i)
            {
                const Poco::Dynamic::Var url = pUrls->get(static_cast<unsigned>(i));
                if (!natsUrl(url))
                {
                    refuse("Nats", name, jsonText(url) + " is not a nats:// or tls:// URL");
                    return false;
                }
                urls.push_back(url.extract<std::string>());
            }
        }
        if (urls.empty())
        {
            refuse("Nats", name, jsonText(value) + " is not a nats:// URL or a non-empty array of them");
            return false;
        }
        // Checked after the value itself, so a malformed Nats value is named before the build's
        // limit.
        if (!clusterBuilt())
        {
            refuse("Nats", name, "this build has no cluster link (Linux only)");
            return false;
        }
        settings.nats = std::move(urls);
    }
    if (config.has("World"))
    {
        const Poco::Dynamic::Var value = config.get("World");
        if (!value.isString() || !subjectToken(value.extract<std::string>()))
        {
            refuse("World", name, jsonText(value) + " is not a name of 1 to 64 letters, digits, '-' or '_'");
            return false;
        }
        settings.world = value.extract<std::string>();
    }
    return true;
}

} // namespace

bool clusterBuilt()
{
#ifdef QUORVANE_NATS
    return true;
#else
    return false;
#endif
}

bool isAddressLiteral(const std::string& text)
{
    // The buffer is sized for IPv6, which is also big enough for IPv4.
    unsigned char bytes[sizeof(in6_addr)];
    return text.find('\0') == std::string::npos &&
           (inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1);
}

std::optional<std::string> weakPasswordWarning(const std::string& password, const Limits& limits)
{
    if (password.empty())
        return std::string("Warning: the password is empty, so anyone who reaches the port gets in (with an "
                           "empty Password header)");
    // Sixteen or more characters never draw a warning, whatever the characters are.
    if (password.size() >= 16)
        return std::nullopt;
    // Each round: the allowed guesses and the one that starts the hold, then the hold.
    const int perRound = limits.guessesPerSecond + 1;
    // The count is used as seconds, as the message says.
    const long long seconds = limits.guessHold.count();
    // With 4 allowed guesses and a 60-second hold, perRound is 5 and perDay is 5 * 86400 / 60 =
    // 7200, printed as "about 7,000 a day" because perDay / 1000 rounds down.
    const long long perDay = perRound * 86400LL / seconds;
    return "Warning: the password is shorter than 16 characters and can be guessed: the wrong-password "
           "limit lets one address try " +
           std::to_string(perRound) + " passwords every " + std::to_string(seconds) + " seconds (about " +
           std::to_string(perDay / 1000) + ",000 a day), and a client that cycles through more than " +
           std::to_string(limits.guessClients) +
           " addresses as many as the server answers (thousands a second); use 16 random characters or more";
}

void warnIfWeakPassword(const std::string& password, const Limits& limits)
{
    if (const std::optional<std::string> warning = weakPasswordWarning(password, limits))
        std::cerr << *warning << std::endl;
}

std::optional<Settings> readSettings(const Poco::JSON::Object& config, const std::string& name)
{
    if (!config.has("Password"))
    {
        std::cout << "Cannot find Password in " << name << ". Shutting down" << std::endl;
        return std::nullopt;
    }
    if (!config.has("Port"))
    {
        std::cout << "Cannot find Port in " << name << ". Shutting down" << std::endl;
        return std::nullopt;
    }
    // Both keys are checked for presence first; Port is then converted before Password, so a bad
    // Port is the one reported.
    const std::optional<Poco::UInt16> port = setting<Poco::UInt16>(config, "Port", name);
    if (!port)
        return std::nullopt;
    std::optional<std::string> password = setting<std::string>(config, "Password", name);
    if (!password)
        return std::nullopt;
    // Header values arrive trimmed, so such a password could never be matched.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // An empty password passes this check and is only warned about by weakPasswordWarning.
    if (!password->empty() && (blank(password->front()) || blank(password->back())))
    {
        std::cout << shuttingDown("Invalid Password in " + name,
                                  "it starts or ends with a blank, which a header cannot carry")
                  << std::endl;
        return std::nullopt;
    }
    Settings settings;
    settings.port = *port;
    settings.password = std::move(*password);
    // || stops at the first failure, so the cluster keys are checked only when the optional keys
    // all pass.
    if (!readOptional(config, name, settings) || !readCluster(config, name, settings))
        return std::nullopt;
    return settings;
}
