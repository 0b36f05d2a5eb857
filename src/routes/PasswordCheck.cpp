/*
 * Compares a given password with the expected one by OR-ing every byte difference over the
 * expected length. A length mismatch alone makes the result false.
 */
#include "PasswordCheck.h"

bool passwordMatches(const std::string& given, const std::string& expected)
{
    volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference = difference | (static_cast<unsigned char>(expected[i]) ^ other);
    }
    return difference == 0;
}
