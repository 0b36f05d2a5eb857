#pragma once

#include <Poco/Net/HTTPServerResponse.h>

// Answers with a status alone and closes the connection, so an unread request
// body is never taken for the next request.
void sendEmptyAnswer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status);
