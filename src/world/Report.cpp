#include "Report.h"

#include "common/Text.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <sstream>
#include <type_traits>

namespace
{

std::string said(const Poco::Exception& exc)
{
    return oneLine(exc.message().empty() ? exc.displayText() : exc.message());
}

void refuseOverlongNumbers(const std::string& body, const std::string& what)
{
    if (hasWholeNumberPast64Bits(body))
        throw BadReport(what + " holds a whole number past 2^64 - 1");
}

template <typename T> T member(const Poco::JSON::Object& object, const std::string& name)
{
    const Poco::Dynamic::Var value = object.get(name);
    // A name may be any value, taken as its text; a number may not be an object or an array,
    // and the library's refusal of one would name its own types.
    if constexpr (!std::is_same_v<T, std::string>)
    {
        if (value.type() == typeid(Poco::JSON::Object::Ptr) || value.type() == typeid(Poco::JSON::Array::Ptr))
            throw BadReport("Invalid \"" + name + "\": an object or an array, not a number");
    }
    try
    {
        return value.convert<T>();
    }
    catch (const Poco::Exception& exc)
    {
        throw BadReport("Invalid \"" + name + "\": " + said(exc));
    }
}

} // namespace

Report parseReport(const std::string& body, std::size_t maxNameBytes)
{
    const Poco::JSON::Object::Ptr pObject = parseObject(body, "Report");
    std::string name = member<std::string>(*pObject, "PlayerName");
    // The cap bounds what the name costs every answer, so it counts the name as written
    // there: an escaped control character is 6 bytes. Escapes only lengthen a name.
    const auto tooLong = [maxNameBytes]
    {
        return BadReport("Invalid \"PlayerName\": longer than " + std::to_string(maxNameBytes) +
                         " bytes as written in the answer");
    };
    if (name.size() > maxNameBytes)
        throw tooLong();
    const Poco::UInt32 x = member<Poco::UInt32>(*pObject, "X");
    const Poco::UInt32 y = member<Poco::UInt32>(*pObject, "Y");
    const Poco::UInt32 z = member<Poco::UInt32>(*pObject, "Z");
    Report report = makeReport(std::move(name), x, y, z);
    // Read off the text the report renders anyway, rather than writing the name twice.
    if (writtenName(report.text).size() > maxNameBytes)
        throw tooLong();
    return report;
}

std::string renderPlayer(const std::string& name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z)
{
    std::ostringstream out;
    out << "    {\n        \"PlayerName\": ";
    Poco::JSON::Stringifier::formatString(name, out);
    out << ",\n        \"X\": " << x << ",\n        \"Y\": " << y << ",\n        \"Z\": " << z << "\n    }";
    return out.str();
}

std::string_view writtenName(std::string_view text)
{
    constexpr std::size_t at = sizeof("    {\n        \"PlayerName\": \"") - 1;
    const std::size_t end = text.find('\n', at);
    return text.substr(at, end - at - 2);
}

std::size_t renderedNameBytes(const std::string& name)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::formatString(name, out);
    return out.str().size() - 2; // less the quotes
}

Report makeReport(std::string name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z)
{
    Report report;
    report.text = renderPlayer(name, x, y, z);
    report.name = std::move(name);
    report.x = x;
    report.y = y;
    report.z = z;
    return report;
}

Poco::JSON::Object::Ptr parseObject(const std::string& body, const std::string& what)
{
    refuseOverlongNumbers(body, what);
    // Another value is said plainly, not in the parser's words about its stack or the
    // library's names of its types.
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        throw BadReport(what + " is not a JSON object: the body is empty");
    if (body[first] != '{')
        throw BadReport(what + " is not a JSON object: it does not begin with '{'");
    Poco::JSON::Object::Ptr pObject;
    try
    {
        Poco::JSON::Parser parser;
        pObject = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    }
    catch (const Poco::Exception& exc)
    {
        throw BadReport(what + " is not a JSON object: " + said(exc));
    }
    if (!pObject)
        throw BadReport(what + " is not a JSON object");
    return pObject;
}

std::string readPlayerName(const Poco::JSON::Object& object, const std::string& name,
                           std::size_t maxNameBytes)
{
    std::string value = member<std::string>(object, name);
    if (value.size() > maxNameBytes || renderedNameBytes(value) > maxNameBytes)
        throw BadReport("Invalid \"" + name + "\": longer than " + std::to_string(maxNameBytes) +
                        " bytes as written in the answer");
    return value;
}
