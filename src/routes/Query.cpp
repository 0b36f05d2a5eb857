/*
 * Finds one named parameter in a request URI's query and reads whole numbers, and both refuse
 * unusable input with BadQuery. queryParameter walks the '&'-separated pairs between '?' and any
 * '#', decodes each name with decode and compares it, and decodes a value only for a matching
 * pair, so a broken escape in another pair's value is never looked at.
 */
#include "Query.h"

#include "common/Text.h"

#include <limits>

namespace
{

// Percent-decoding, '+' as a blank as forms send it; nothing for a broken escape.
std::optional<std::string> decode(const std::string& text, std::size_t from, std::size_t to)
{
    std::string out;
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i)
    {
        if (text[i] == '+')
        {
            out += ' ';
        }
        else if (text[i] == '%')
        {
            // An escape needs two more characters before to: with to 5 and '%' at 3, i + 2 is 5,
            // so the escape is cut short and refused.
            if (i + 2 >= to)
                return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // Two hex digits make one byte, e.g. digits 2 and 15 give 2 * 16 + 15 = 47.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::optional<std::string> queryParameter(const std::string& uri, const std::string& name)
{
    const std::size_t question = uri.find('?');
    if (question == std::string::npos)
        return std::nullopt;
    // find gives npos when there is no '#', and min turns that into the URI's size.
    const std::size_t end = std::min(uri.find('#', question), uri.size());
    std::optional<std::string> found;
    // from <= end still visits an empty last pair: "?a=1&" ends with a pair from end to end, whose
    // empty name matches only an empty name.
    for (std::size_t from = question + 1; from <= end;)
    {
        std::size_t to = uri.find('&', from);
        // An '&' past the '#' belongs to the fragment, so the pair stops at end.
        if (to == std::string::npos || to > end)
            to = end;
        const std::size_t equals = uri.find('=', from);
        // An '=' beyond this pair's '&' belongs to a later pair: then the whole pair is the name
        // and the value is empty.
        const std::size_t nameEnd = equals < to ? equals : to;
        // A name that does not decode is no name of ours.
        if (decode(uri, from, nameEnd) == name)
        {
            // A second match is refused even when both values are the same.
            if (found)
                throw BadQuery("Invalid \"" + name + "\": given more than once");
            const std::optional<std::string> value =
                equals < to ? decode(uri, equals + 1, to) : std::optional<std::string>("");
            if (!value)
                throw BadQuery("Invalid \"" + name + "\": a broken percent escape");
            found = value;
        }
        // At the last pair to is end, so from passes end and the loop stops.
        from = to + 1;
    }
    return found;
}

std::uint64_t wholeNumber(const std::string& what, const std::string& value)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    bool fits = !value.empty();
    std::uint64_t number = 0;
    for (std::size_t i = 0; fits && i < value.size(); ++i)
    {
        const auto digit = static_cast<std::uint64_t>(value[i] - '0');
        // number <= (most - digit) / 10 means number * 10 + digit stays within most. A non-digit
        // wraps digit to a huge value, but fits is then false, the loop stops and the number built
        // on that step is never returned; an empty value is refused by fits starting false.
        fits = value[i] >= '0' && value[i] <= '9' && number <= (most - digit) / 10;
        number = number * 10 + digit;
    }
    if (!fits)
        throw BadQuery("Invalid \"" + what + "\": not a whole number from 0 to " + std::to_string(most));
    return number;
}
