#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

// Every route reads its query parameters here, by one rule: names and values are
// percent-decoded ('+' is a blank, as forms send it), a parameter a route does not know is
// ignored, and one it reads given twice is refused, since the request is then ambiguous.

// Raised for a parameter that cannot be used; what() is one line fit for the client.
class BadQuery : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The value of the named parameter in a request URI; nothing when absent. Throws BadQuery
// when it is given twice or has a broken percent escape.
std::optional<std::string> queryParameter(const std::string& uri, const std::string& name);

// A whole number of at most 19 digits (each fits 64 bits); what names it in the reason.
// Throws BadQuery for anything else.
std::uint64_t wholeNumber(const std::string& what, const std::string& value);
