#pragma once

#include <string>

// Text from elsewhere (a client, a file, a library's message) put on one line of a message or
// an answer: its line ends become spaces, so nothing in it can start a line of its own.
inline std::string oneLine(std::string text)
{
    for (char& c : text)
    {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

// Whether JSON text holds, outside its strings, a whole number past 2^64 - 1 (either sign).
// POCO's parser reads one just past it as a small one (2^64 as 0), so such a text is refused
// before it is parsed. A number with a fraction or an exponent is the parser's to judge.
inline bool hasWholeNumberPast64Bits(const std::string& json)
{
    static const std::string most = "18446744073709551615";
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i)
    {
        const char c = json[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        inString = c == '"';
        if (c < '0' || c > '9')
            continue;
        std::size_t end = i;
        while (end < json.size() && json[end] >= '0' && json[end] <= '9')
            ++end;
        const auto marks = [](char mark) { return mark == '.' || mark == 'e' || mark == 'E'; };
        const bool fraction = i > 0 && (marks(json[i - 1]) || json[i - 1] == '+' ||
                                        (json[i - 1] == '-' && i >= 2 && marks(json[i - 2])));
        const bool whole = !fraction && (end == json.size() || !marks(json[end]));
        const std::size_t digits = end - i;
        if (whole && (digits > most.size() || (digits == most.size() && json.compare(i, digits, most) > 0)))
            return true;
        i = end - 1;
    }
    return false;
}

// The value of a hexadecimal digit in either case; -1 for any other character.
inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
