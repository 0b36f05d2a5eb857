#include "EventText.h"

#include <charconv>
#include <cstdio>
#include <cstring>

const char* const EVENT_PING = ": ping\n\n";
const char* const EVENT_RESET = "event: reset\ndata: {}\n\n";

namespace
{

std::string number(Poco::UInt64 value)
{
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

// Writers into a buffer that has room: an event's text is then allocated once, at its size.
char* put(char* pOut, const char* pText)
{
    const std::size_t size = std::strlen(pText);
    std::memcpy(pOut, pText, size);
    return pOut + size;
}

char* putNumber(char* pOut, Poco::UInt32 value)
{
    return std::to_chars(pOut, pOut + 10, value).ptr;
}

char* putPosition(char* pOut, const Point& at)
{
    pOut = putNumber(put(pOut, "\"X\": "), at.x);
    pOut = putNumber(put(pOut, ", \"Y\": "), at.y);
    return putNumber(put(pOut, ", \"Z\": "), at.z);
}

EventText joined(std::string_view head, std::string_view name, std::string_view tail)
{
    std::string out;
    out.reserve(head.size() + name.size() + tail.size());
    out.append(head).append(name).append(tail);
    return std::make_shared<const std::string>(std::move(out));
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
    // Six numbers of at most ten digits and the words around them.
    char tail[128];
    char* pEnd = putPosition(put(tail, "\", "), at);
    pEnd = put(putPosition(put(pEnd, ", \"You\": {"), you), "}}\n\n");
    return joined("event: enter\ndata: {\"PlayerName\": \"", writtenName,
                  std::string_view(tail, static_cast<std::size_t>(pEnd - tail)));
}

EventText leaveEvent(std::string_view writtenName)
{
    return joined("event: leave\ndata: {\"PlayerName\": \"", writtenName, "\"}\n\n");
}
