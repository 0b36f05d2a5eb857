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
