#include "Config.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

std::filesystem::path configPath(const char* argv0)
{
    return std::filesystem::path(argv0).parent_path() / "config.json";
}

std::optional<Poco::JSON::Object> readConfig(std::filesystem::path path, bool given)
{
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
    try
    {
        Poco::JSON::Parser parser;
        Poco::JSON::Object::Ptr pObject = parser.parse(in).extract<Poco::JSON::Object::Ptr>();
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
    std::string line = what + ": " + reason;
    for (char& c : line)
    {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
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
        const std::string reason = exc.message().empty() ? exc.displayText() : exc.message();
        std::cout << shuttingDown("Invalid " + key + " in " + name, reason) << std::endl;
        return std::nullopt;
    }
}

} // namespace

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
    const std::optional<Poco::UInt16> port = setting<Poco::UInt16>(config, "Port", name);
    if (!port)
        return std::nullopt;
    std::optional<std::string> password = setting<std::string>(config, "Password", name);
    if (!password)
        return std::nullopt;
    // Header values arrive trimmed, so such a password could never be matched.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!password->empty() && (blank(password->front()) || blank(password->back())))
    {
        std::cout << shuttingDown("Invalid Password in " + name,
                                  "it starts or ends with a blank, which a header cannot carry")
                  << std::endl;
        return std::nullopt;
    }
    return Settings{*port, std::move(*password)};
}
