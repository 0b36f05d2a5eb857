#include "EmptyAnswer.h"

#include "world/Text.h"

void sendEmptyAnswer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    response.send();
}

void sendRefusal(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                 const std::string& reason)
{
    response.setStatusAndReason(status);
    response.setContentType("text/plain; charset=utf-8");
    const std::string text = oneLine(reason) + "\n";
    response.sendBuffer(text.data(), text.size());
}
