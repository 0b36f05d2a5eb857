#pragma once

#include "MessageStreams.h"
#include "PushQueue.h"
#include "WorldLimits.h"
#include "common/LaterAnswer.h"

#include <Poco/Types.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// One message as kept: its members rendered once, when it was sent, so that an answer is
// a join of kept texts and its age.
struct Message
{
    Poco::UInt64 id = 0;
    std::optional<std::string> to; // absent: every bot
    std::chrono::steady_clock::time_point sent;
    // "From", "To" when set, "Text" and the "Age" name, as the JSON library writes them at
    // indentation 4 inside an array.
    std::string members;

    std::size_t bytes() const { return sizeof(Message) + members.capacity() + (to ? to->capacity() : 0); }
};
using MessagePtr = std::shared_ptr<const Message>;

// The messages of one world: kept a while and up to a count, the oldest dropped first,
// and the requests that wait for the next one. Every member takes the lock itself.
class MessageBoard
{
    using Waiters = std::vector<std::shared_ptr<LaterAnswer>>;

public:
    using Clock = std::chrono::steady_clock;

    // What a reader asks for: the messages after an Id, for one name or for anyone.
    struct Query
    {
        std::optional<std::string> forName; // absent: every message
        Poco::UInt64 after = 0;
    };

    // What a stream asks for: the query's messages, and when after was given and messages
    // were dropped since, a lost event first. Its first messages, those already kept, come
    // within this many bytes of events (the newest of them, after a lost event when cut).
    struct StreamQuery
    {
        std::optional<std::string> forName;
        std::optional<Poco::UInt64> after;
        std::size_t backlogBytes = 512 * 1024;
    };

    struct Counts
    {
        std::size_t kept = 0;
        std::size_t bytes = 0;   // of the messages kept
        std::size_t waiting = 0; // requests waiting for a message
        Poco::UInt64 stored = 0;
        Poco::UInt64 delivered = 0;  // messages in answers given
        Poco::UInt64 expired = 0;    // dropped for their age
        Poco::UInt64 overflowed = 0; // dropped, the oldest, for a new one past the count or bytes
        std::size_t streams = 0;     // streams open for messages
        Poco::UInt64 eventsSent = 0; // message and lost events streams took
    };

    // Keeps messages within the limits' messageKeep, messagesKept and messageBytesKept (texts full
    // of characters JSON escapes take six times their size; the bytes bound them).
    explicit MessageBoard(const WorldLimits& limits = WorldLimits(),
                          std::function<Clock::time_point()> clock = &Clock::now);

    // Stores the message, gives it to the waiters it is for, and returns its Id.
    Poco::UInt64 post(const std::string& from, const std::optional<std::string>& to, const std::string& text);

    // Stores a message whose Id and send time were given elsewhere (the world's message
    // stream, when it spans several nodes), as post does. Ids must come in increasing
    // order: one not above the last given is left out (false), as is one past its age.
    bool store(Poco::UInt64 id, const std::string& from, const std::optional<std::string>& to,
               const std::string& text, Clock::time_point sent);

    // The messages the query asks for, oldest first, rendered as a JSON array; when
    // newest is set, only that many of the newest. Empty when there are none.
    std::optional<std::string> read(const Query& query, std::optional<std::size_t> newest = std::nullopt);

    // Like read; when there is nothing yet, the waiter is kept and given the first message
    // for it. A waiter given at once (there was something after all) is not kept. With
    // newest 0 only a message sent from now on is given.
    void readOrWait(const Query& query, std::shared_ptr<LaterAnswer> pWaiter,
                    std::optional<std::size_t> newest = std::nullopt);

    // The stream takes the messages kept for it, then every new one for it as it is
    // posted, each once and in order. A stream that ended is dropped.
    void subscribe(const StreamQuery& query, StreamPtr pStream);

    Counts counts();

    // The answer for no message at all.
    static const std::string& none();

private:
    // Stores the message under the next Id, or under id when given and new; 0 when left out.
    Poco::UInt64 add(std::optional<Poco::UInt64> id, const std::string& from,
                     const std::optional<std::string>& to, const std::string& text,
                     std::optional<Clock::time_point> sent);
    // Under the lock: drops messages past their age into dropped, to be freed after it.
    void expire(Clock::time_point now, std::vector<MessagePtr>& dropped);
    // Under the lock: the messages for the query.
    // The messages the query asks for, oldest first; with newest, only that many of the last.
    std::vector<MessagePtr> select(const Query& query, std::optional<std::size_t> newest) const;
    // Keeps the oldest that fit in one answer.
    void bound(std::vector<MessagePtr>& found) const;
    // Under the lock: the lost event a stream asking after that Id gets first, if any.
    EventText lostFor(const StreamQuery& query) const;
    // Under the lock: moves waiters that no longer wait into gone (to be let go after it),
    // always or once enough may have gone.
    void prune(bool always, Waiters& gone);
    void countDelivered(std::size_t messages) { _delivered.fetch_add(messages, std::memory_order_relaxed); }
    std::string render(const std::vector<MessagePtr>& messages) const;

    const std::chrono::milliseconds _keep;
    const std::size_t _count;
    const std::size_t _bytesCap;
    const std::size_t _answerCount;
    const std::size_t _answerBytes;
    std::function<Clock::time_point()> _clock;

    std::mutex _mutex;
    std::deque<MessagePtr> _messages; // oldest first, Ids increasing (not always by one)
    Poco::UInt64 _lastId = 0;
    std::size_t _bytes = 0;
    Poco::UInt64 _stored = 0;
    Poco::UInt64 _expired = 0;
    Poco::UInt64 _overflowed = 0;
    std::atomic<Poco::UInt64> _delivered{0};

    Waiters _forAnyone; // readers without a name: every message wakes them
    std::unordered_map<std::string, Waiters> _forName;
    std::size_t _waiters = 0;
    std::size_t _pruneAt = 64;

    MessageStreams _streams;
    PushQueue _events;
};

// One message's members as the answer shows them, without its Id and its age.
std::string renderMessageMembers(const std::string& from, const std::optional<std::string>& to,
                                 const std::string& text);
