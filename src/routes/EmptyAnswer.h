#pragma once

#include <Poco/Net/HTTPServerResponse.h>
#include <string>

// Answers with a status alone and closes the connection, so an unread request
// body is never taken for the next request.
void sendEmptyAnswer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status);

// Answers with a status and one line of plain text that tells the client why, and closes.
void sendRefusal(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                 const std::string& reason);
