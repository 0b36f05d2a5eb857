#include "Program.h"

#include "routes/Factory.h"

std::unique_ptr<Program> buildProgram(const Settings& settings, const Limits& limits)
{
    auto pProgram = std::make_unique<Program>();
    pProgram->limits = limits;
    if (settings.maxPlayers)
        pProgram->limits.players = *settings.maxPlayers;
    auto* pFactory = new Factory(settings.password, pProgram->limits.players, settings.trustedProxies);
    pProgram->pFront =
        std::make_unique<HttpFront>(Poco::Net::HTTPRequestHandlerFactory::Ptr(pFactory), pProgram->limits,
                                    settings.address, settings.port, settings.keepAlive);
    pFactory->setFrontGauge(
        [pFront = pProgram->pFront.get()]
        {
            const FrontBooks::Snapshot snapshot = pFront->snapshot();
            FrontCounts counts;
            counts.threads = pFront->threads();
            counts.open = snapshot.open;
            counts.waiting = snapshot.waiting;
            counts.heldBytes = snapshot.heldBytes;
            for (std::size_t status = 0; status < snapshot.answers.size(); ++status)
            {
                if (snapshot.answers[status] > 0)
                    counts.answers.emplace_back(static_cast<int>(status), snapshot.answers[status]);
            }
            return counts;
        });
    return pProgram;
}
