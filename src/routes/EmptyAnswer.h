#pragma once

#include <Poco/Net/HTTPServerResponse.h>
#include <string>

// Answers with a status alone.
void sendEmptyAnswer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status);

// Answers with a status and one line of plain text that tells the client why.
void sendRefusal(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                 const std::string& reason);
