#pragma once

#include "Limits.h"
#include "world/MessageBoard.h"
#include "world/MessageIntake.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct __natsConnection;
struct __natsOptions;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;

// Keeps a world's messages in one JetStream stream that every node of the world reads: a
// bot's message is stored there (its answer waits for the stream's word, at most
// Limits::clusterMessageAck) and every node, this one too, puts the stream's messages on
// its board in the stream's order, with the stream's sequence as Id. The stream keeps what
// the board keeps (its age and count), so a node that joins late gets what is kept.
// While the stream is out of reach a message is refused with the reason, never dropped.
class MessageLink : public MessageSink
{
public:
    struct Counts
    {
        bool ready = false;       // messages are being stored in the stream
        Poco::UInt64 stored = 0;  // messages sent here and stored in the stream
        Poco::UInt64 refused = 0; // messages sent here that could not be stored
        Poco::UInt64 applied = 0; // the stream's messages put on this node's board
    };

    // Starts at once; the stream is set up from the link's own thread whenever NATS is
    // (again) reached. Throws std::runtime_error for settings the NATS client refuses.
    MessageLink(MessageBoard& board, MessageIntake& intake, const std::vector<std::string>& urls,
                const std::string& worldName, const Limits& limits);
    ~MessageLink() override;
    MessageLink(const MessageLink&) = delete;
    MessageLink& operator=(const MessageLink&) = delete;

    std::optional<std::string> send(const MessagePost& post) override;

    Counts counts() const;
    const std::string& stream() const { return _stream; }

private:
    void run();
    // Creates (or updates) the stream and reads it from after the last message applied.
    bool setUp(std::string& why);
    void apply(__natsMsg* pMsg);
    // Under _applyMutex, once the stream went back: where to, and what this node holds.
    std::string wentBack() const;
    void connectedChanged(bool connected);
    void subscriptionDone();

    static void onMessage(__natsConnection*, __natsSubscription*, __natsMsg* pMsg, void* pClosure);
    static void onConnected(__natsConnection*, void* pClosure);
    static void onDisconnected(__natsConnection*, void* pClosure);
    static void onClosed(__natsConnection*, void* pClosure);
    static void onSubscriptionDone(void* pClosure);

    MessageBoard& _board;
    MessageIntake& _intake;
    const Limits _limits;
    const std::string _subject;
    const std::string _stream;

    // The link's thread and what it waits for.
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _stopping = false;
    bool _connected = false;
    Poco::UInt64 _losses = 0; // connections lost, so a set-up that outlived one is not trusted
    bool _saidFailure = false;

    std::atomic<bool> _ready{false};
    // Whether deliveries are applied: not from a loss of NATS until the stream has been
    // looked at again, since the old consumer reads on by itself when NATS comes back,
    // from a stream that may have been made anew meanwhile.
    std::atomic<bool> _reading{false};
    std::atomic<Poco::UInt64> _stored{0};
    std::atomic<Poco::UInt64> _refused{0};
    std::atomic<Poco::UInt64> _applied{0};

    // The stream's messages go on the board one at a time, in order.
    std::mutex _applyMutex;
    std::condition_variable _appliedChanged;
    Poco::UInt64 _lastApplied = 0;           // the stream's sequence
    std::optional<Poco::UInt64> _wentBackTo; // the stream's last, once it fell below _lastApplied
    bool _madeAnew = false;                  // or once the stream was found made again
    std::optional<int64_t> _created;         // when the stream this node reads was made

    std::mutex _doneMutex;
    std::condition_variable _doneChanged;
    bool _closed = false;
    int _liveSubscriptions = 0;

    __natsOptions* _pOptions = nullptr;
    __natsConnection* _pConnection = nullptr;
    __jsCtx* _pJetStream = nullptr;
    __natsSubscription* _pSubscription = nullptr; // used by the link's thread only
    std::thread _thread;
};
