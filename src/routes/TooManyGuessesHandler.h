#pragma once

#include "common/MemoryExchange.h"
#include <chrono>

// For an address that keeps sending wrong passwords.
class TooManyGuessesHandler : public MemoryHandler
{
public:
    explicit TooManyGuessesHandler(std::chrono::seconds hold) : _hold(hold) {}
    void handle(MemoryRequest& request, MemoryResponse& response) override;

private:
    std::chrono::seconds _hold;
};
