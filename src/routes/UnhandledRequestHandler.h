/*
 * Declares the last route's handler, which logs a line and answers 404.
 */
#pragma once

#include "common/MemoryExchange.h"

class UnhandledRequestHandler : public MemoryHandler
{
public:
    void handle(MemoryRequest& request, MemoryResponse& response) override;
};
