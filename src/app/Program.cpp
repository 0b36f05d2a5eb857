#include "Program.h"

#include "routes/Factory.h"

std::unique_ptr<Program> buildProgram(const Settings& settings, const Limits& limits)
{
    auto pProgram = std::make_unique<Program>();
    pProgram->limits = limits;
    if (settings.maxPlayers)
        pProgram->limits.players = *settings.maxPlayers;
    if (settings.botKeys)
    {
        pProgram->pBotKeys = std::make_shared<BotKeys>(*settings.botKeys);
        if (const std::optional<std::string> why = pProgram->pBotKeys->reload())
            throw BotKeys::BadFile(*why);
    }
    auto* pFactory = new Factory(settings.password, pProgram->limits, settings.trustedProxies);
    pProgram->pFactory = pFactory;
    pFactory->setBotRules(pProgram->pBotKeys, settings.reportsPerSecond);
    pProgram->pFront =
        std::make_unique<HttpFront>(Poco::Net::HTTPRequestHandlerFactory::Ptr(pFactory), pProgram->limits,
                                    settings.address, settings.port, settings.keepAlive);
    pFactory->setFrontGauge(
        [pFront = pProgram->pFront.get()]
        {
            const WaitingRoom::Snapshot waiting = pFront->waiting();
            FrontCounts counts;
            counts.threads = pFront->threads();
            counts.open = pFront->openConnections();
            counts.waiting = waiting.waiting;
            counts.heldBytes = waiting.heldBytes;
            counts.budgetBytes = pFront->budget();
            counts.closedForPlace = waiting.closedForPlace;
            counts.closedForMemory = waiting.closedForMemory;
            const auto answers = pFront->answers();
            for (std::size_t status = 0; status < answers.size(); ++status)
            {
                if (answers[status] > 0)
                    counts.answers.emplace_back(static_cast<int>(status), answers[status]);
            }
            return counts;
        });
    return pProgram;
}
