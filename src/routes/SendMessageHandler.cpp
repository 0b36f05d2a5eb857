#include "SendMessageHandler.h"

#include "EmptyAnswer.h"

#include <iostream>

void SendMessageHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    std::cout << " Handling Send message" << std::endl;
    sendEmptyAnswer(response, Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
}
