#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// A message as a bot sends it, fully decoded before the board is touched.
struct MessagePost
{
    std::string from;
    std::optional<std::string> to; // absent: every bot
    std::string text;
};

// Raised for a body that is not a usable message; what() is one line fit for the client.
class BadMessage : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// {"From": name, "To": name (optional), "Text": string}. The names follow a report's
// PlayerName rules (at most maxNameBytes as an answer writes them); the text is a JSON
// string of at most maxTextBytes (in UTF-8).
MessagePost parseMessagePost(const std::string& body, std::size_t maxTextBytes, std::size_t maxNameBytes);
