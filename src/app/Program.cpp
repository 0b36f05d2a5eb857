/*
 * Assembles the server from settings and limits. The bot keys file is read once before anything
 * starts. A Factory carries the routes and the world, and the HTTP front takes that factory. When
 * NATS is configured, the cluster and message links attach to the factory's world and board. A
 * gauge closure gathers the front's figures, and the links' counts when there are links, each time
 * it is called.
 */
#include "Program.h"

#include "BackgroundThread.h"
#include "routes/Factory.h"

#ifdef QUORVANE_NATS
#include "ClusterLink.h"
#include "MessageLink.h"
#endif

Program::~Program()
{
    // The links read the world and the board the front's factory owns.
    pMessages.reset();
    pCluster.reset();
}

namespace
{

using ClusterCountsSource = std::function<ClusterCounts()>;

} // namespace

std::unique_ptr<Program> buildProgram(const Settings& settings, const Limits& limits)
{
    auto pProgram = std::make_unique<Program>();
    pProgram->limits = limits;
    // Only maxPlayers is overridden in this copy of the limits; every other limit comes from the
    // caller.
    if (settings.maxPlayers)
        pProgram->limits.maxPlayers = *settings.maxPlayers;
    if (settings.botKeys)
    {
        pProgram->pBotKeys = std::make_shared<BotKeys>(*settings.botKeys);
        // A bad keys file at start-up throws BotKeys::BadFile, unlike a later reload, which keeps
        // the old keys.
        if (const std::optional<std::string> why = pProgram->pBotKeys->reload())
            throw BotKeys::BadFile(*why);
    }
    // Allocated with new because the front takes ownership through HTTPRequestHandlerFactory::Ptr.
    // The program keeps only a plain pointer for later calls.
    auto* pFactory = new Factory(settings.password, pProgram->limits, settings.trustedProxies);
    pProgram->pFactory = pFactory;
    pFactory->setBotRules(pProgram->pBotKeys, settings.reportsPerSecond);
    pFactory->world().refreshInBackground(lowerThisThread);
    pProgram->pFront =
        std::make_unique<HttpFront>(Poco::Net::HTTPRequestHandlerFactory::Ptr(pFactory), pProgram->limits,
                                    settings.address, settings.port, settings.keepAlive);
    // Left empty without NATS, so the gauge then leaves counts.cluster unset.
    ClusterCountsSource clusterCounts;
#ifdef QUORVANE_NATS
    if (!settings.nats.empty())
    {
        auto pLink =
            std::make_unique<ClusterLink>(pFactory->world(), settings.nats, settings.world, pProgram->limits);
        auto pMessageLink = std::make_unique<MessageLink>(pFactory->messages(), pFactory->messageIntake(),
                                                          settings.nats, settings.world, pProgram->limits);
        // Captures plain pointers to the links, which pProgram owns once they are moved below.
        clusterCounts = [pLink = pLink.get(), pMessageLink = pMessageLink.get()]
        {
            const ClusterLink::Counts link = pLink->counts();
            const MessageLink::Counts messages = pMessageLink->counts();
            ClusterCounts counts;
            counts.connected = link.connected;
            counts.published = link.published;
            counts.applied = link.applied;
            counts.older = link.older;
            counts.dropped = link.dropped;
            counts.lagSeconds = link.lagSeconds;
            counts.messagesReady = messages.ready;
            counts.messagesStored = messages.stored;
            counts.messagesRefused = messages.refused;
            counts.messagesApplied = messages.applied;
            return counts;
        };
        pProgram->pCluster = std::move(pLink);
        pProgram->pMessages = std::move(pMessageLink);
    }
#endif
    pFactory->setFrontGauge(
        [pFront = pProgram->pFront.get(), clusterCounts]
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
            counts.streamsOverflowed = pFront->streamsOverflowed();
            const auto answers = pFront->answers();
            // answers is indexed by HTTP status. Only statuses seen at least once are listed, so a
            // count of 5 at index 200 becomes the pair (200, 5).
            for (std::size_t status = 0; status < answers.size(); ++status)
            {
                if (answers[status] > 0)
                    counts.answers.emplace_back(static_cast<int>(status), answers[status]);
            }
            if (clusterCounts)
                counts.cluster = clusterCounts();
            return counts;
        });
    return pProgram;
}
