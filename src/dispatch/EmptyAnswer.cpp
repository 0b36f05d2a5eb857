/*
 * Sends a status-only answer and turns keep-alive off.
 */
#include "EmptyAnswer.h"

void sendEmptyAnswer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    // A 204 answer is given no Content-Length field.
    if (status != Poco::Net::HTTPResponse::HTTP_NO_CONTENT)
        response.setContentLength(0);
    response.send();
}
