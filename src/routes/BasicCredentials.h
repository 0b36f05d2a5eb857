#pragma once

#include <optional>
#include <string>

// The password of an HTTP Basic Authorization header value ("Basic " and base64 of
// "user:password"), or nothing when the value is not one. Strict: padded base64 only,
// and a colon is required, so a malformed value can never pass for an empty password.
std::optional<std::string> basicPassword(const std::string& authorization);
