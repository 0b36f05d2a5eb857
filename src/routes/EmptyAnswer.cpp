/*
 * Writes answers onto a MemoryResponse that have either no body or a one-line refusal body.
 */
#include "EmptyAnswer.h"

#include "common/Refusal.h"

void sendEmptyAnswer(MemoryResponse& response, Poco::Net::HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    // An empty body is still sent, so the answer is finished with no content.
    response.sendBody(std::string());
}

void sendRefusal(MemoryResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                 const std::string& reason)
{
    // No status is set here; the body is whatever refusal returns for this response, status and
    // reason.
    response.sendBody(refusal(response, status, reason));
}
