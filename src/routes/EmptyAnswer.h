#pragma once

#include "common/MemoryExchange.h"

#include <string>

// Answers with a status alone.
void sendEmptyAnswer(MemoryResponse& response, Poco::Net::HTTPResponse::HTTPStatus status);

// Answers with a status and one line of plain text that tells the client why.
void sendRefusal(MemoryResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                 const std::string& reason);
