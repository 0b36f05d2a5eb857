#include "EventText.h"

#include <cstdio>

const char* const EVENT_PING = ": ping\n\n";
const char* const EVENT_RESET = "event: reset\ndata: {}\n\n";

namespace
{

std::string number(Poco::UInt64 value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return text;
}

std::string position(const Point& at)
{
    return "\"X\": " + number(at.x) + ", \"Y\": " + number(at.y) + ", \"Z\": " + number(at.z);
}

} // namespace

EventText messageEvent(Poco::UInt64 id, const std::string& members, double age)
{
    // The kept members are one per line, indented; their strings hold no raw line end, so
    // each line break between them becomes a blank.
    static const std::string BREAK = ",\n        ";
    std::string out;
    out.reserve(members.size() + 64);
    out += "id: ";
    out += number(id);
    out += "\nevent: message\ndata: {\"Id\": ";
    out += number(id);
    out += ", ";
    std::size_t at = members.find_first_not_of(' ');
    for (;;)
    {
        const std::size_t next = members.find(BREAK, at);
        if (next == std::string::npos)
            break;
        out.append(members, at, next - at);
        out += ", ";
        at = next + BREAK.size();
    }
    out.append(members, at, std::string::npos);
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.3f", age < 0 ? 0.0 : age);
    out += seconds;
    out += "}\n\n";
    return std::make_shared<const std::string>(std::move(out));
}

EventText lostEvent(Poco::UInt64 first)
{
    return std::make_shared<const std::string>("event: lost\ndata: {\"First\": " + number(first) + "}\n\n");
}

EventText enterEvent(std::string_view writtenName, const Point& at, const Point& you)
{
    std::string out = "event: enter\ndata: {\"PlayerName\": \"";
    out += writtenName;
    out += "\", " + position(at) + ", \"You\": {" + position(you) + "}}\n\n";
    return std::make_shared<const std::string>(std::move(out));
}

EventText leaveEvent(std::string_view writtenName)
{
    std::string out = "event: leave\ndata: {\"PlayerName\": \"";
    out += writtenName;
    out += "\"}\n\n";
    return std::make_shared<const std::string>(std::move(out));
}
