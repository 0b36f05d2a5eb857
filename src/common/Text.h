#pragma once

#include <algorithm>
#include <string>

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

// A control character: below a space, or DEL.
inline bool isControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

inline bool holdsControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), isControl);
}

// The length of the UTF-8 sequence that starts at i, as JSON must have it (no overlong
// form, surrogate or code past U+10FFFF); 0 for bytes that start none.
inline std::size_t utf8Length(const std::string& text, std::size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    unsigned long code = lead;
    if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, code = lead & 0x07u;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, code = lead & 0x0Fu;
    else if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, code = lead & 0x1Fu;
    else if (lead >= 0x80)
        return 0;
    if (text.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k)
    {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0u) != 0x80u)
            return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

inline bool isUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = utf8Length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Text from elsewhere (a client, a file, a library's message) put on one line of a message or
// an answer: its line ends and tabs become spaces, so nothing in it can start a line of its
// own, and other control characters and bytes that are not UTF-8 become '?', so that an
// answer said to be UTF-8 text is.
inline std::string oneLine(std::string text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        char& c = text[i];
        const std::size_t length = utf8Length(text, i);
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (length == 0 || isControl(c))
            c = '?';
        i += std::max<std::size_t>(length, 1);
    }
    return text;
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
