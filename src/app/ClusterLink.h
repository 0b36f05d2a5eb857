#pragma once

#include "ClusterWire.h"
#include "Limits.h"
#include "world/World.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct __natsConnection;
struct __natsOptions;
struct __natsSubscription;
struct __natsMsg;

// Joins this node's world to the same world on other nodes through NATS. Every report the
// node accepts is queued (the hot path only appends, under the queue's own lock) and
// published from the link's own thread in batches at most Limits::clusterBatchAge old;
// the other nodes' batches are applied to the world with their age. A node's answers
// never wait for NATS: while it is away the node serves its own bots alone, and its
// reports are dropped (another node could not use them later: they expire in 10 s).
class ClusterLink : public ReportSink
{
public:
    struct Counts
    {
        bool connected = false;
        Poco::UInt64 published = 0; // reports sent to the other nodes
        Poco::UInt64 applied = 0;   // other nodes' reports stored here
        Poco::UInt64 older = 0;     // other nodes' reports that a later one of the player outran
        Poco::UInt64 dropped = 0;   // reports not sent: queue full, NATS away, publish failed
        double lagSeconds = 0;      // age of the oldest report of the last batch applied
    };

    // Starts at once; when NATS cannot be reached it says so once on standard error and
    // keeps trying in the background. Throws std::runtime_error for settings the NATS client
    // refuses.
    ClusterLink(World& world, const std::vector<std::string>& urls, const std::string& worldName,
                const Limits& limits);
    ~ClusterLink() override;
    ClusterLink(const ClusterLink&) = delete;
    ClusterLink& operator=(const ClusterLink&) = delete;

    void accepted(SharedReport&& report) override;

    Counts counts() const;
    Poco::UInt64 node() const { return _node; }
    const std::string& subject() const { return _subject; }

private:
    void publishLoop();
    void publish(std::vector<SharedReport>& batch);
    void apply(const char* data, std::size_t size);
    void connectedChanged(bool connected, const char* why);

    static void onMessage(__natsConnection*, __natsSubscription*, __natsMsg* pMsg, void* pClosure);
    static void onConnected(__natsConnection*, void* pClosure);
    static void onDisconnected(__natsConnection*, void* pClosure);
    static void onClosed(__natsConnection*, void* pClosure);
    static void onSubscriptionDone(void* pClosure);

    World& _world;
    const Limits _limits;
    const std::string _subject;
    const std::string _servers; // for messages
    const Poco::UInt64 _node;

    std::mutex _queueMutex;
    std::condition_variable _queueChanged;
    std::vector<SharedReport> _queue;
    std::size_t _queuedBytes = 0;
    bool _stopping = false;

    std::atomic<bool> _connected{false};
    std::atomic<bool> _saidLost{false};
    std::atomic<bool> _closing{false};
    std::atomic<Poco::UInt64> _published{0};
    std::atomic<Poco::UInt64> _applied{0};
    std::atomic<Poco::UInt64> _older{0};
    std::atomic<Poco::UInt64> _dropped{0};
    std::atomic<Poco::Int64> _lagNanoseconds{0};

    std::mutex _doneMutex;
    std::condition_variable _doneChanged;
    bool _closed = false;
    bool _subscriptionDone = false;

    __natsOptions* _pOptions = nullptr;
    __natsConnection* _pConnection = nullptr;
    __natsSubscription* _pSubscription = nullptr;
    std::thread _publisher;
};
