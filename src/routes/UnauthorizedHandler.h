#pragma once

#include "common/MemoryExchange.h"

// 401 with a Basic challenge, so that a browser asks for the shared password.
class UnauthorizedHandler : public MemoryHandler
{
public:
    void handle(MemoryRequest& request, MemoryResponse& response) override;
};
