/*
 * Sets the status, its standard reason and a UTF-8 text type, and returns the reason on one line
 * ending in a newline.
 */
#include "Refusal.h"

#include "Text.h"

std::string refusal(Poco::Net::HTTPResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                    const std::string& reason)
{
    response.setStatusAndReason(status);
    response.setContentType("text/plain; charset=utf-8");
    return oneLine(reason) + "\n";
}
