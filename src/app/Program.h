#pragma once

#include "Config.h"
#include "Limits.h"
#include "front/HttpFront.h"
#include "routes/BotKeys.h"
#include "world/MessageSink.h"
#include "world/SharedReport.h"

#include <memory>

class Factory;

// The whole server, built from its settings and limits: main and the tests build it the
// same way.
struct Program
{
    Limits limits;
    std::unique_ptr<HttpFront> pFront;
    std::shared_ptr<BotKeys> pBotKeys; // null without BotKeys
    Factory* pFactory = nullptr;       // owned by the front
    // The link to the world's other nodes, with the Nats setting; gone before the front.
    std::unique_ptr<ReportSink> pCluster;
    // Where the world's messages are kept across nodes, with the Nats setting; gone before the front.
    std::unique_ptr<MessageSink> pMessages;

    ~Program();
};

// Listens at once; throws std::system_error when it cannot, and BotKeys::BadFile when the
// keys file (settings.botKeys, as it stands) cannot be used.
std::unique_ptr<Program> buildProgram(const Settings& settings, const Limits& limits);
