#include "MessageLink.h"

#include "ClusterWire.h"
#include "MessageWire.h"

#include <nats/nats.h>

#include <iostream>
#include <stdexcept>

namespace
{

void check(natsStatus status, const char* what)
{
    if (status != NATS_OK)
        throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

// A status from a JetStream call, with the server's own error code when it gave one.
std::string failure(natsStatus status, jsErrCode code)
{
    std::string text = natsStatus_GetText(status);
    if (code != 0)
        text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return text;
}

std::string seconds(std::chrono::milliseconds duration)
{
    const long long ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

MessageLink::MessageLink(MessageBoard& board, MessageIntake& intake, const std::vector<std::string>& urls,
                         const std::string& worldName, const Limits& limits)
    : _board(board), _intake(intake), _limits(limits), _subject("quorvane." + worldName + ".messages"),
      _stream("quorvane-" + worldName + "-messages")
{
    std::vector<const char*> servers;
    for (const std::string& url : urls)
        servers.push_back(url.c_str());
    check(natsOptions_Create(&_pOptions), "NATS options");
    try
    {
        check(natsOptions_SetServers(_pOptions, servers.data(), static_cast<int>(servers.size())), "Nats");
        if (asksForTls(urls))
            check(natsOptions_SetSecure(_pOptions, true), "NATS TLS");
        check(natsOptions_SetName(_pOptions, ("quorvane " + worldName + " messages").c_str()), "NATS name");
        check(natsOptions_SetAllowReconnect(_pOptions, true), "NATS reconnect");
        check(natsOptions_SetMaxReconnect(_pOptions, -1), "NATS reconnect");
        check(natsOptions_SetReconnectWait(_pOptions, _limits.clusterReconnectWait.count()),
              "NATS reconnect wait");
        // Nothing is published while NATS is away (a message is refused then), so only one
        // caught at the moment of the loss goes there, and its sender is told it timed out.
        check(natsOptions_SetReconnectBufSize(_pOptions, static_cast<int>(_limits.clusterReconnectBuffer)),
              "NATS reconnect buffer");
        check(natsOptions_SetTimeout(_pOptions, 2000), "NATS timeout");
        check(natsOptions_SetDisconnectedCB(_pOptions, &MessageLink::onDisconnected, this), "NATS callback");
        check(natsOptions_SetReconnectedCB(_pOptions, &MessageLink::onConnected, this), "NATS callback");
        check(natsOptions_SetClosedCB(_pOptions, &MessageLink::onClosed, this), "NATS callback");
        check(natsOptions_SetRetryOnFailedConnect(_pOptions, true, &MessageLink::onConnected, this),
              "NATS retry");
        // The cluster link says once that NATS is away; this one says only what is its own.
        const natsStatus status = natsConnection_Connect(&_pConnection, _pOptions);
        if (status == NATS_OK)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _connected = true;
        }
        else if (status != NATS_NOT_YET_CONNECTED)
            check(status, "Cannot connect to NATS for the messages");
        jsOptions options;
        check(jsOptions_Init(&options), "JetStream options");
        options.Wait = std::max<int64_t>(_limits.clusterMessageAck.count(), 1000);
        check(natsConnection_JetStream(&_pJetStream, _pConnection, &options), "JetStream");
    }
    catch (...)
    {
        if (_pConnection)
            natsConnection_Destroy(_pConnection);
        natsOptions_Destroy(_pOptions);
        throw;
    }
    _thread = std::thread([this] { run(); });
    _intake.share(this);
}

MessageLink::~MessageLink()
{
    // Once share returns no message reaches send(), and none is in it.
    _intake.share(nullptr);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    _thread.join();

    // No callback may run once this object is gone: wait for the library to say so.
    constexpr auto WAIT = std::chrono::seconds(5);
    if (_pSubscription)
        natsSubscription_Unsubscribe(_pSubscription);
    natsConnection_Close(_pConnection);
    {
        std::unique_lock<std::mutex> lock(_doneMutex);
        _doneChanged.wait_for(lock, WAIT, [this] { return _closed && _liveSubscriptions == 0; });
    }
    if (_pSubscription)
        natsSubscription_Destroy(_pSubscription);
    jsCtx_Destroy(_pJetStream);
    natsConnection_Destroy(_pConnection);
    natsOptions_Destroy(_pOptions);
}

void MessageLink::run()
{
    bool setUpNeeded = true;
    Poco::UInt64 losses = 0;
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        _changed.wait(lock, [&] { return _stopping || _losses != losses || (setUpNeeded && _connected); });
        if (_stopping)
            return;
        if (_losses != losses)
        {
            losses = _losses;
            setUpNeeded = true;
            continue;
        }
        lock.unlock();
        std::string why;
        const bool done = setUp(why);
        lock.lock();
        if (done && _losses == losses && !_stopping)
        {
            setUpNeeded = false;
            _ready = true;
            if (_saidFailure)
                std::cerr << "Messages are stored across nodes again, in NATS stream " << _stream
                          << std::endl;
            _saidFailure = false;
        }
        else if (!done)
        {
            if (!_saidFailure)
                std::cerr << "Cannot keep messages across nodes in NATS stream " << _stream << ": " << why
                          << "; messages are refused (503) until it works" << std::endl;
            _saidFailure = true;
            // Tried again a while later, or at once when the connection comes back.
            _changed.wait_for(lock, _limits.clusterReconnectWait,
                              [&] { return _stopping || _losses != losses; });
        }
    }
}

bool MessageLink::setUp(std::string& why)
{
    const char* subjects[] = {_subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = _stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    // What the board itself keeps: a node that joins reads no more than it would hold.
    config.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(_limits.messageKeep).count();
    config.MaxMsgs = static_cast<int64_t>(_limits.messagesKept);
    config.MaxBytes = static_cast<int64_t>(_limits.messageBytesKept);
    config.MaxMsgSize = static_cast<int32_t>(1 + 2 + 3 * _limits.nameBytes + 4 + _limits.messageTextBytes);
    config.Discard = js_DiscardOld;
    // On disk, so that a restarted nats-server keeps the Ids going where they were.
    config.Storage = js_FileStorage;

    jsStreamInfo* pInfo = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_AddStream(&pInfo, _pJetStream, &config, nullptr, &code);
    if (status != NATS_OK && code == JSStreamNameExistErr)
    {
        // Made by a node with other limits: this node's limits hold from now on.
        code = static_cast<jsErrCode>(0);
        status = js_UpdateStream(&pInfo, _pJetStream, &config, nullptr, &code);
    }
    if (status != NATS_OK)
    {
        why = code == JSNotEnabledErr || code == JSNotEnabledForAccountErr || status == NATS_NO_RESPONDERS
                  ? "JetStream is not enabled on the NATS server"
                  : failure(status, code);
        return false;
    }
    const Poco::UInt64 lastInStream = pInfo->State.LastSeq;
    const int64_t created = pInfo->Created;
    jsStreamInfo_Destroy(pInfo);
    bool refused = false;
    {
        // A stream whose store was lost (or that was made anew) starts its Ids again: read
        // from after this node's last, its messages would be skipped here and every sender
        // told they were stored. Refused instead, until the nodes start again together. Its
        // time of making tells it even when other nodes have already sent past this one's last
        // (a node that holds none has nothing to skip).
        std::lock_guard<std::mutex> lock(_applyMutex);
        if (lastInStream < _lastApplied)
            _wentBackTo = lastInStream;
        if (_created && *_created != created && _lastApplied > 0)
            _madeAnew = true;
        _created = created;
        if (_wentBackTo || _madeAnew)
        {
            why =
                "it " + wentBack() + " (its store was lost, or it was made anew); restart the world's nodes";
            refused = true;
        }
    }
    if (refused)
        return false;

    // A fresh ordered consumer, from after the last message this node holds: whatever the
    // server kept or lost while away, the board gets each message once and in order.
    if (_pSubscription)
    {
        natsSubscription_Unsubscribe(_pSubscription);
        natsSubscription_Destroy(_pSubscription);
        _pSubscription = nullptr;
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = _stream.c_str();
    options.Ordered = true;
    {
        std::lock_guard<std::mutex> lock(_applyMutex);
        if (_lastApplied > 0)
        {
            options.Config.DeliverPolicy = js_DeliverByStartSequence;
            options.Config.OptStartSeq = _lastApplied + 1;
        }
    }
    natsSubscription* pSubscription = nullptr;
    code = static_cast<jsErrCode>(0);
    _reading = true;
    status = js_Subscribe(&pSubscription, _pJetStream, _subject.c_str(), &MessageLink::onMessage, this,
                          nullptr, &options, &code);
    if (status != NATS_OK)
    {
        why = "cannot read the stream: " + failure(status, code);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(_doneMutex);
        ++_liveSubscriptions;
    }
    if (natsSubscription_SetOnCompleteCB(pSubscription, &MessageLink::onSubscriptionDone, this) != NATS_OK)
        subscriptionDone();
    _pSubscription = pSubscription;
    return true;
}

std::optional<std::string> MessageLink::send(const MessagePost& post)
{
    if (!_ready.load())
    {
        _refused.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(_applyMutex);
        if (_wentBackTo || _madeAnew)
            return "Message not stored: the world's message stream " + wentBack() +
                   "; restart the world's nodes";
        return std::string(
            "Message not stored: the world's message stream cannot be reached; send it again later");
    }
    const std::string bytes = writeMessage(post);
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = _limits.clusterMessageAck.count();
    options.ExpectStream = _stream.c_str();
    jsPubAck* pAck = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_Publish(&pAck, _pJetStream, _subject.c_str(), bytes.data(),
                                         static_cast<int>(bytes.size()), &options, &code);
    if (status != NATS_OK)
    {
        _refused.fetch_add(1, std::memory_order_relaxed);
        // A time-out may still have been stored: said so, since a bot that sends again may
        // then see its message twice.
        return status == NATS_TIMEOUT
                   ? "Message not confirmed by the world's message stream within " +
                         seconds(_limits.clusterMessageAck) + "; it may or may not be stored"
                   : "Message not stored by the world's message stream: " + failure(status, code);
    }
    const Poco::UInt64 sequence = pAck->Sequence;
    jsPubAck_Destroy(pAck);
    _stored.fetch_add(1, std::memory_order_relaxed);

    // It is stored; a bot that reads this node next should find it there too, so the answer
    // waits (a bounded time) for the board to have it.
    std::unique_lock<std::mutex> lock(_applyMutex);
    _appliedChanged.wait_for(lock, _limits.clusterMessageAck, [&] { return _lastApplied >= sequence; });
    return std::nullopt;
}

std::string MessageLink::wentBack() const
{
    if (!_wentBackTo)
        return "was made anew, its Ids started again below the " + std::to_string(_lastApplied) +
               " this node holds";
    return "went back to Id " + std::to_string(*_wentBackTo) + ", below the " + std::to_string(_lastApplied) +
           " this node holds";
}

void MessageLink::apply(natsMsg* pMsg)
{
    jsMsgMetaData* pMeta = nullptr;
    if (natsMsg_GetMetaData(&pMeta, pMsg) != NATS_OK)
        return;
    const Poco::UInt64 sequence = pMeta->Sequence.Stream;
    // The stream's clock dates every message the same way for every node.
    const Poco::Int64 age = std::max<Poco::Int64>(0, wallNanoseconds() - pMeta->Timestamp);
    jsMsgMetaData_Destroy(pMeta);

    const std::optional<MessagePost> post =
        readMessage(natsMsg_GetData(pMsg), static_cast<std::size_t>(natsMsg_GetDataLength(pMsg)),
                    _limits.nameBytes, _limits.messageTextBytes);
    {
        std::lock_guard<std::mutex> lock(_applyMutex);
        // A consumer made afresh may give again what an earlier one gave.
        if (sequence <= _lastApplied)
            return;
        _lastApplied = sequence;
        if (post && _board.store(sequence, post->from, post->to, post->text,
                                 MessageBoard::Clock::now() - std::chrono::nanoseconds(age)))
            _applied.fetch_add(1, std::memory_order_relaxed);
    }
    _appliedChanged.notify_all();
}

void MessageLink::connectedChanged(bool connected)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _connected = connected;
        if (!connected)
        {
            _ready = false;
            _reading = false;
            ++_losses;
        }
    }
    _changed.notify_all();
}

void MessageLink::subscriptionDone()
{
    std::lock_guard<std::mutex> lock(_doneMutex);
    --_liveSubscriptions;
    _doneChanged.notify_all();
}

MessageLink::Counts MessageLink::counts() const
{
    Counts counts;
    counts.ready = _ready.load(std::memory_order_relaxed);
    counts.stored = _stored.load(std::memory_order_relaxed);
    counts.refused = _refused.load(std::memory_order_relaxed);
    counts.applied = _applied.load(std::memory_order_relaxed);
    return counts;
}

void MessageLink::onMessage(natsConnection*, natsSubscription*, natsMsg* pMsg, void* pClosure)
{
    auto* pLink = static_cast<MessageLink*>(pClosure);
    try
    {
        if (pLink->_reading.load())
            pLink->apply(pMsg);
    }
    catch (const std::bad_alloc&)
    {
        // This node's board lacks the message; the others have it.
    }
    natsMsg_Destroy(pMsg);
}

void MessageLink::onConnected(natsConnection*, void* pClosure)
{
    static_cast<MessageLink*>(pClosure)->connectedChanged(true);
}

void MessageLink::onDisconnected(natsConnection*, void* pClosure)
{
    static_cast<MessageLink*>(pClosure)->connectedChanged(false);
}

void MessageLink::onClosed(natsConnection*, void* pClosure)
{
    auto* pLink = static_cast<MessageLink*>(pClosure);
    pLink->connectedChanged(false);
    std::lock_guard<std::mutex> lock(pLink->_doneMutex);
    pLink->_closed = true;
    pLink->_doneChanged.notify_all();
}

void MessageLink::onSubscriptionDone(void* pClosure)
{
    static_cast<MessageLink*>(pClosure)->subscriptionDone();
}
