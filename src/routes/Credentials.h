#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <string>

// The Password header, the one way every route accepts the shared password.
bool passwordHeaderMatches(const Poco::Net::HTTPServerRequest& request, const std::string& password);

// HTTP Basic with the shared password and any user name, the way a browser can send it.
bool basicMatches(const Poco::Net::HTTPServerRequest& request, const std::string& password);
