#pragma once

#include <string>

// A refusal written straight to the connection, for when there is no request for the
// library's response to answer: a status line and one line of text saying why.
void sendBrief(int fd, const std::string& status, const std::string& reason);
