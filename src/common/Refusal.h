#pragma once

#include <Poco/Net/HTTPResponse.h>
#include <string>

// A status and one line of plain text that tells the client why: sets the status and the
// content type and returns the body. Every refusal with a reason, the server front's own
// included, is written this way.
std::string refusal(Poco::Net::HTTPResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                    const std::string& reason);
