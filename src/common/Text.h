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
