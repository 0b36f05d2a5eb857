#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Types.h>
#include <stdexcept>
#include <string>
#include <string_view>

// One bot's report, fully decoded before the table is touched.
struct Report
{
    std::string name;
    Poco::UInt32 x = 0;
    Poco::UInt32 y = 0;
    Poco::UInt32 z = 0;
    std::string text; // the player's element of the answer array
};

// Raised for a body that is not a usable report (or message); what() is one line fit for
// the client.
class BadReport : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One element of the answer array, as the JSON library writes it at indentation 4.
// writtenName below reads the name back off it: the two are kept together here.
std::string renderPlayer(const std::string& name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z);

// A report with its element of the answer array rendered.
Report makeReport(std::string name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z);

// Names are capped at maxNameBytes as the answer writes them: game names are a few dozen
// characters, and a longer one only inflates every answer.
Report parseReport(const std::string& body, std::size_t maxNameBytes);

// The bytes a name takes in an answer, escapes included, quotes not.
std::size_t renderedNameBytes(const std::string& name);
// A player's name as its rendered element of the answer array writes it: the JSON
// string's inside, on the text's second line, which ends with the closing quote and a comma.
std::string_view writtenName(std::string_view text);

// The body as a JSON object; what names the body in the reason ("Report").
Poco::JSON::Object::Ptr parseObject(const std::string& body, const std::string& what);

// A player's name from the member of that name: as a report's PlayerName is read (a
// number becomes its text), at most maxNameBytes as written in an answer.
std::string readPlayerName(const Poco::JSON::Object& object, const std::string& name,
                           std::size_t maxNameBytes);
