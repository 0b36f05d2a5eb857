#pragma once

#include <string>

// Compares in time that depends only on the expected password's length, so the
// answer's timing does not tell how much of a guess was right.
bool passwordMatches(const std::string& given, const std::string& expected);
