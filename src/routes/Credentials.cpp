/*
 * Checks a request against the shared password in two ways, and both compare through
 * passwordMatches.
 */
#include "Credentials.h"

#include "BasicCredentials.h"
#include "PasswordCheck.h"

bool passwordHeaderMatches(const Poco::Net::HTTPServerRequest& request, const std::string& password)
{
    static const std::string header = "Password";
    return request.has(header) && passwordMatches(request.get(header), password);
}

bool basicMatches(const Poco::Net::HTTPServerRequest& request, const std::string& password)
{
    static const std::string none;
    // A missing Authorization header reads as the empty string. When basicPassword yields no
    // password, the request does not match.
    const std::string& authorization = request.get(Poco::Net::HTTPRequest::AUTHORIZATION, none);
    const std::optional<std::string> given = basicPassword(authorization);
    return given && passwordMatches(*given, password);
}
