#include "EmptyAnswer.h"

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
    std::string text = reason + "\n";
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
    {
        if (text[i] == '\n' || text[i] == '\r')
            text[i] = ' ';
    }
    response.sendBuffer(text.data(), text.size());
}
