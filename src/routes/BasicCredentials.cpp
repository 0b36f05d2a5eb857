/*
 * Turns an HTTP Basic Authorization value into the password it carries. basicPassword checks the
 * scheme word without regard to case and the space after it, skips any further spaces, and hands
 * the rest to decodeBase64, which maps each character through sextet and gives up on any character
 * outside the standard base64 alphabet. The password is the decoded text after its first colon.
 */
#include "BasicCredentials.h"

#include <Poco/String.h>

namespace
{

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::optional<std::string> decodeBase64(const std::string& text, std::size_t from)
{
    const std::size_t length = text.size() - from;
    // Only whole groups of four are taken: a value with nothing after the spaces, or of 6
    // characters, is refused.
    if (length == 0 || length % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(length / 4 * 3);
    for (std::size_t at = from; at < text.size(); at += 4)
    {
        const bool last = at + 4 == text.size();
        // Only the last group may hold padding: one trailing "=" gives 1, two give 2, so a final
        // group of 4 yields 3, 2 or 1 bytes; an "=" anywhere else reaches sextet and fails.
        const std::size_t padding = !last ? 0 : text[at + 3] != '=' ? 0 : text[at + 2] != '=' ? 1 : 2;
        unsigned int group = 0;
        for (std::size_t i = 0; i < 4; ++i)
        {
            const int value = i < 4 - padding ? sextet(text[at + i]) : 0;
            if (value < 0)
                return std::nullopt;
            group = (group << 6) | static_cast<unsigned int>(value);
        }
        out += static_cast<char>(group >> 16);
        if (padding < 2)
            out += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(group & 0xFF);
    }
    return out;
}

} // namespace

std::optional<std::string> basicPassword(const std::string& authorization)
{
    static const std::string scheme = "basic";
    if (authorization.size() <= scheme.size() ||
        Poco::icompare(authorization, 0, scheme.size(), scheme) != 0 || authorization[scheme.size()] != ' ')
        return std::nullopt;
    std::size_t from = scheme.size();
    while (from < authorization.size() && authorization[from] == ' ')
        ++from;
    const std::optional<std::string> decoded = decodeBase64(authorization, from);
    if (!decoded)
        return std::nullopt;
    // The first colon splits, so a password may itself hold colons while the user part cannot.
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return decoded->substr(colon + 1);
}
