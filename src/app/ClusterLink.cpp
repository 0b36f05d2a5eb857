/*
 * Links this node's World to other nodes through a NATS subject named after the world. Reports the
 * World hands over through accepted() are queued, and a publisher thread sends them in batches.
 * Batches received on the subject are read and applied to the World, unless they carry this node's
 * id. The constructor configures the client, connects, subscribes, starts the publisher and only
 * then registers with World::share; the destructor undoes these steps in reverse and waits for the
 * client's callbacks to end. Counters written by both paths are atomics read by counts().
 */
#include "ClusterLink.h"

#include <nats/nats.h>

#include <iostream>
#include <random>
#include <stdexcept>

namespace
{

// Draws a random 64-bit id that tells this node's batches from others'. Zero is drawn again,
// because 0 goes to share together with nullptr when the link leaves.
Poco::UInt64 randomNode()
{
    std::random_device random;
    Poco::UInt64 node = 0;
    while (node == 0)
        node = (Poco::UInt64(random()) << 32) ^ random();
    return node;
}

std::string joined(const std::vector<std::string>& urls)
{
    std::string text;
    for (const std::string& url : urls)
    {
        // Credentials in a URL stay out of messages.
        const std::size_t scheme = url.find("://");
        const std::size_t at = url.find('@');
        std::string shown = url;
        if (scheme != std::string::npos && at != std::string::npos && at > scheme)
            shown = url.substr(0, scheme + 3) + "***@" + url.substr(at + 1);
        text += (text.empty() ? "" : ", ") + shown;
    }
    return text;
}

void check(natsStatus status, const char* what)
{
    if (status != NATS_OK)
        throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

// A report's bytes in a batch, near enough to decide when one is full.
std::size_t batchBytes(const SharedReport& report)
{
    // Used only to decide when to wake the publisher; publish measures the real size with
    // writer.size().
    return 30 + report.name.size();
}

} // namespace

ClusterLink::ClusterLink(World& world, const std::vector<std::string>& urls, const std::string& worldName,
                         const Limits& limits)
    : _world(world), _limits(limits), _subject("quorvane." + worldName + ".reports"), _servers(joined(urls)),
      _node(randomNode())
{
    // The pointers point into urls, which outlives this vector and the option calls that use it.
    std::vector<const char*> servers;
    for (const std::string& url : urls)
        servers.push_back(url.c_str());
    // Nothing is held yet if this fails, so this throw needs no cleanup; later failures go through
    // the catch below.
    check(natsOptions_Create(&_pOptions), "NATS options");
    try
    {
        check(natsOptions_SetServers(_pOptions, servers.data(), static_cast<int>(servers.size())), "Nats");
        if (asksForTls(urls))
            check(natsOptions_SetSecure(_pOptions, true), "NATS TLS");
        check(natsOptions_SetName(_pOptions, ("quorvane " + worldName).c_str()), "NATS name");
        // Own batches are applied here already.
        check(natsOptions_SetNoEcho(_pOptions, true), "NATS no-echo");
        check(natsOptions_SetSendAsap(_pOptions, true), "NATS send-asap");
        check(natsOptions_SetAllowReconnect(_pOptions, true), "NATS reconnect");
        // -1 asks the client to try reconnecting without limit.
        check(natsOptions_SetMaxReconnect(_pOptions, -1), "NATS reconnect");
        check(natsOptions_SetReconnectWait(_pOptions, _limits.clusterReconnectWait.count()),
              "NATS reconnect wait");
        check(natsOptions_SetReconnectBufSize(_pOptions, static_cast<int>(_limits.clusterReconnectBuffer)),
              "NATS reconnect buffer");
        check(natsOptions_SetMaxPendingMsgs(_pOptions, _limits.clusterPendingBatches), "NATS pending");
        check(natsOptions_SetTimeout(_pOptions, 2000), "NATS timeout");
        check(natsOptions_SetDisconnectedCB(_pOptions, &ClusterLink::onDisconnected, this), "NATS callback");
        check(natsOptions_SetReconnectedCB(_pOptions, &ClusterLink::onConnected, this), "NATS callback");
        check(natsOptions_SetClosedCB(_pOptions, &ClusterLink::onClosed, this), "NATS callback");
        // A NATS that is away is waited for, serving alone meanwhile; one whose certificate is
        // not trusted is a setting to mend, said at once: a first try tells them apart. The
        // client says a certificate it refused with the certificate ("...:cert=/CN=..."); a
        // handshake cut short is waited for as NATS away.
        natsStatus status = natsConnection_Connect(&_pConnection, _pOptions);
        if (status == NATS_SSL_ERROR)
        {
            const char* pWhy = nats_GetLastError(nullptr);
            const std::string why = pWhy ? pWhy : "";
            if (why.find("cert=") != std::string::npos)
                throw std::runtime_error("Cannot connect to NATS at " + _servers + " over TLS: " + why);
        }
        if (status != NATS_OK)
        {
            // With retry on a failed connect, natsConnection_Connect returns
            // NATS_NOT_YET_CONNECTED and keeps trying in the background, calling onConnected once
            // it succeeds.
            check(natsOptions_SetRetryOnFailedConnect(_pOptions, true, &ClusterLink::onConnected, this),
                  "NATS retry");
            status = natsConnection_Connect(&_pConnection, _pOptions);
        }
        if (status == NATS_OK)
            _connected = true;
        else if (status == NATS_NOT_YET_CONNECTED)
        {
            // Setting _saidLost here makes the first real connection print the joined message
            // exactly once.
            _saidLost = true;
            std::cerr << "Cannot reach NATS at " << _servers
                      << ": serving this node's bots alone until it comes" << std::endl;
        }
        else
            check(status, ("Cannot connect to NATS at " + _servers).c_str());
        check(natsConnection_Subscribe(&_pSubscription, _pConnection, _subject.c_str(),
                                       &ClusterLink::onMessage, this),
              "NATS subscribe");
        // The byte limit is pending batches times batch bytes, capped at 1 GiB to fit the int the
        // call takes. For example, 1000 × 65536 is 65,536,000 and fits, but 100,000 × 65536 would
        // be capped.
        check(natsSubscription_SetPendingLimits(
                  _pSubscription, _limits.clusterPendingBatches,
                  static_cast<int>(std::min<std::size_t>(std::size_t(_limits.clusterPendingBatches) *
                                                             _limits.clusterBatchBytes,
                                                         std::size_t(1) << 30))),
              "NATS pending limits");
        check(natsSubscription_SetOnCompleteCB(_pSubscription, &ClusterLink::onSubscriptionDone, this),
              "NATS subscription");
    }
    catch (...)
    {
        // Handles are freed newest first and the exception is passed on. The publisher has not
        // started yet, and World has not been given this object.
        if (_pSubscription)
            natsSubscription_Destroy(_pSubscription);
        if (_pConnection)
            natsConnection_Destroy(_pConnection);
        natsOptions_Destroy(_pOptions);
        throw;
    }
    // The publisher starts before share, so the first report handed over finds a running consumer.
    _publisher = std::thread([this] { publishLoop(); });
    _world.share(this, _node);
}

ClusterLink::~ClusterLink()
{
    // Once share returns no report reaches accepted(); then the queue's last batch goes out.
    _world.share(nullptr, 0);
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        // _stopping is set under the queue mutex, so the publisher cannot miss it between testing
        // its predicate and starting to wait.
        _stopping = true;
    }
    _queueChanged.notify_one();
    // When stopping with reports still queued, the age wait ends at once and the last batch is
    // published before publishLoop returns.
    _publisher.join();

    // No callback may run once this object is gone: wait for the library to say so.
    constexpr auto WAIT = std::chrono::seconds(5);
    // From here, connectedChanged records connection changes without printing them.
    _closing = true;
    // onSubscriptionDone is waited for only if the unsubscribe succeeded. Both waits are capped at
    // 5 s, so a library that never calls back cannot hold up the shutdown forever.
    if (natsSubscription_Unsubscribe(_pSubscription) == NATS_OK)
    {
        std::unique_lock<std::mutex> lock(_doneMutex);
        _doneChanged.wait_for(lock, WAIT, [this] { return _subscriptionDone; });
    }
    natsConnection_Close(_pConnection);
    {
        std::unique_lock<std::mutex> lock(_doneMutex);
        _doneChanged.wait_for(lock, WAIT, [this] { return _closed; });
    }
    natsSubscription_Destroy(_pSubscription);
    natsConnection_Destroy(_pConnection);
    natsOptions_Destroy(_pOptions);
}

// Takes each report the World hands over after share(this). When the queue already holds
// clusterQueue reports, the report is dropped and counted.
void ClusterLink::accepted(SharedReport&& report)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (_queue.size() >= _limits.clusterQueue)
        {
            _dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::size_t before = _queuedBytes;
        _queuedBytes += batchBytes(report);
        // The publisher sleeps on an empty queue, then waits out the batch's age: it is
        // woken by the first report of a batch and by the one that fills it, no other.
        wake = _queue.empty() ||
               (before < _limits.clusterBatchBytes && _queuedBytes >= _limits.clusterBatchBytes);
        _queue.push_back(std::move(report));
    }
    if (wake)
        _queueChanged.notify_one();
}

// Holds the queue mutex except while publishing, so reports keep queueing during a send.
void ClusterLink::publishLoop()
{
    std::vector<SharedReport> batch;
    std::unique_lock<std::mutex> lock(_queueMutex);
    for (;;)
    {
        _queueChanged.wait(lock, [this] { return _stopping || !_queue.empty(); });
        // The queue is empty after the wait only when stopping, which ends the thread.
        if (_queue.empty())
            return;
        // The deadline is the oldest report's time plus clusterBatchAge. With an age of 50 ms, a
        // batch whose first report came at t goes out at t+50 ms, unless it fills or stopping
        // comes first.
        const PlayerClock::time_point due = _queue.front().accepted + _limits.clusterBatchAge;
        _queueChanged.wait_until(lock, due,
                                 [this] { return _stopping || _queuedBytes >= _limits.clusterBatchBytes; });
        // The swap hands the queue the vector cleared after the last round, so its capacity is
        // reused.
        batch.swap(_queue);
        _queuedBytes = 0;
        lock.unlock();
        publish(batch);
        batch.clear();
        lock.lock();
    }
}

// While disconnected, a whole batch is dropped and counted, not buffered. Otherwise the batch is
// cut into messages, a new one beginning once the writer reaches clusterBatchBytes. The
// thread_local writer keeps its buffer between calls, and publishLoop is the only caller.
void ClusterLink::publish(std::vector<SharedReport>& batch)
{
    if (!_connected.load(std::memory_order_relaxed))
    {
        _dropped.fetch_add(batch.size(), std::memory_order_relaxed);
        return;
    }
    thread_local BatchWriter writer;
    const PlayerClock::time_point now = PlayerClock::now();
    const auto send = [&]
    {
        // finish stamps the message with the wall-clock send time, which receivers use in apply to
        // measure transit.
        const std::string& bytes = writer.finish(wallNanoseconds());
        const natsStatus status = natsConnection_Publish(_pConnection, _subject.c_str(), bytes.data(),
                                                         static_cast<int>(bytes.size()));
        (status == NATS_OK ? _published : _dropped).fetch_add(writer.reports(), std::memory_order_relaxed);
    };
    writer.begin(_node);
    for (const SharedReport& report : batch)
    {
        writer.add(report, now);
        if (writer.size() >= _limits.clusterBatchBytes)
        {
            send();
            writer.begin(_node);
        }
    }
    if (writer.reports() > 0)
        send();
}

// Malformed batches and batches carrying this node's id are ignored. Transit is clamped at 0
// because the nodes' wall clocks can differ. The lag stored is that of the latest batch only:
// transit plus the age of its oldest report, so 3 ms in transit and 40 ms oldest give 43 ms.
void ClusterLink::apply(const char* data, std::size_t size)
{
    thread_local ReceivedBatch batch;
    if (!readBatch(data, size, _limits.nameBytes, batch) || batch.node == _node)
        return;
    const Poco::Int64 transit = std::max<Poco::Int64>(0, wallNanoseconds() - batch.sentAt);
    const World::Applied applied = _world.applyRemote(batch.reports, PlayerClock::now());
    _applied.fetch_add(applied.stored, std::memory_order_relaxed);
    _older.fetch_add(applied.older, std::memory_order_relaxed);
    _lagNanoseconds.store(transit +
                              std::chrono::duration_cast<std::chrono::nanoseconds>(batch.oldest).count(),
                          std::memory_order_relaxed);
}

void ClusterLink::connectedChanged(bool connected, const char* why)
{
    _connected = connected;
    // During shutdown a change is recorded but not printed.
    if (_closing)
        return;
    // Said once per loss and once per return, never per attempt.
    if (connected && _saidLost.exchange(false))
        std::cerr << "Joined world through NATS at " << _servers << std::endl;
    else if (!connected && !_saidLost.exchange(true))
        std::cerr << why << _servers << ": serving this node's bots alone until it comes back" << std::endl;
}

// Each value is loaded on its own, so together they are not one consistent snapshot.
ClusterLink::Counts ClusterLink::counts() const
{
    Counts counts;
    counts.connected = _connected.load(std::memory_order_relaxed);
    counts.published = _published.load(std::memory_order_relaxed);
    counts.applied = _applied.load(std::memory_order_relaxed);
    counts.older = _older.load(std::memory_order_relaxed);
    counts.dropped = _dropped.load(std::memory_order_relaxed);
    counts.lagSeconds = double(_lagNanoseconds.load(std::memory_order_relaxed)) / 1e9;
    return counts;
}

void ClusterLink::onMessage(natsConnection*, natsSubscription*, natsMsg* pMsg, void* pClosure)
{
    auto* pLink = static_cast<ClusterLink*>(pClosure);
    try
    {
        pLink->apply(natsMsg_GetData(pMsg), static_cast<std::size_t>(natsMsg_GetDataLength(pMsg)));
    }
    catch (const std::bad_alloc&)
    {
        // The batch is lost; its players report again within 10 s.
    }
    natsMsg_Destroy(pMsg);
}

void ClusterLink::onConnected(natsConnection*, void* pClosure)
{
    static_cast<ClusterLink*>(pClosure)->connectedChanged(true, "");
}

void ClusterLink::onDisconnected(natsConnection*, void* pClosure)
{
    static_cast<ClusterLink*>(pClosure)->connectedChanged(false, "Lost NATS at ");
}

void ClusterLink::onClosed(natsConnection*, void* pClosure)
{
    auto* pLink = static_cast<ClusterLink*>(pClosure);
    pLink->_connected = false;
    // _closed is set under _doneMutex, so the destructor's wait cannot miss the notification.
    std::lock_guard<std::mutex> lock(pLink->_doneMutex);
    pLink->_closed = true;
    pLink->_doneChanged.notify_all();
}

void ClusterLink::onSubscriptionDone(void* pClosure)
{
    auto* pLink = static_cast<ClusterLink*>(pClosure);
    std::lock_guard<std::mutex> lock(pLink->_doneMutex);
    pLink->_subscriptionDone = true;
    pLink->_doneChanged.notify_all();
}
