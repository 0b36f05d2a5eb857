/*
 * Keeps one world's messages in a deque ordered by Id, bounded by age, count and bytes, and gives
 * them to plain readers, waiting readers and event streams. add stores a message under the lock,
 * expires and evicts old ones, gathers the waiters it wakes and queues stream events; answers to
 * waiters are rendered and given only after the lock is released. read, readOrWait and subscribe
 * each expire first, then select the messages after the asked Id. Dropped messages and pruned
 * waiters go into local vectors, so they are freed after the lock is let go.
 */
#include "MessageBoard.h"

#include <Poco/JSON/Stringifier.h>
#include <algorithm>
#include <cstdio>
#include <sstream>

namespace
{

// Writes text as a quoted JSON string, escaped by the library.
void formatString(const std::string& text, std::ostream& out)
{
    Poco::JSON::Stringifier::formatString(text, out);
}

} // namespace

// The text ends with the "Age" name, a colon and a space, so a caller appends the age number. For
// from "a", no To and text "hi" it is `        "From": "a",\n        "Text": "hi",\n        "Age":
// `, one member per line at eight spaces, the break messageEvent splits on.
std::string renderMessageMembers(const std::string& from, const std::optional<std::string>& to,
                                 const std::string& text)
{
    std::ostringstream out;
    out << "        \"From\": ";
    formatString(from, out);
    if (to)
    {
        out << ",\n        \"To\": ";
        formatString(*to, out);
    }
    out << ",\n        \"Text\": ";
    formatString(text, out);
    out << ",\n        \"Age\": ";
    return out.str();
}

MessageBoard::MessageBoard(const WorldLimits& limits, std::function<Clock::time_point()> clock)
    : _keep(limits.messageKeep), _count(limits.messagesKept), _bytesCap(limits.messageBytesKept),
      _answerCount(limits.messageAnswerCount), _answerBytes(limits.messageAnswerBytes),
      _clock(std::move(clock))
{
}

const std::string& MessageBoard::none()
{
    static const std::string empty = "[]";
    return empty;
}

Poco::UInt64 MessageBoard::post(const std::string& from, const std::optional<std::string>& to,
                                const std::string& text)
{
    return add(std::nullopt, from, to, text, std::nullopt);
}

bool MessageBoard::store(Poco::UInt64 id, const std::string& from, const std::optional<std::string>& to,
                         const std::string& text, Clock::time_point sent)
{
    return add(id, from, to, text, sent) != 0;
}

Poco::UInt64 MessageBoard::add(std::optional<Poco::UInt64> id, const std::string& from,
                               const std::optional<std::string>& to, const std::string& text,
                               std::optional<Clock::time_point> sent)
{
    // Rendering and sizing happen before the lock, which then covers only the deque, counters and
    // waiter lists.
    auto pMessage = std::make_shared<Message>();
    pMessage->to = to;
    pMessage->members = renderMessageMembers(from, to, text);
    const std::size_t bytes = pMessage->bytes();

    // Freed and woken after the lock is gone.
    std::vector<MessagePtr> dropped;
    Waiters woken;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const Clock::time_point now = _clock();
        expire(now, dropped);
        // A given Id seen already (delivered again) or past its age changes nothing
        // but the last Id, which stays the highest given.
        if (id && (*id <= _lastId || now - *sent > _keep))
        {
            _lastId = std::max(_lastId, *id);
            return 0;
        }
        // With _lastId 7, post gives 8; store with Id 12 keeps 12 and raises _lastId to 12, so the
        // next post gets 13.
        pMessage->id = id ? *id : ++_lastId;
        _lastId = pMessage->id;
        // A send time later than now is clamped to now, so the kept age starts at zero or more.
        pMessage->sent = sent ? std::min(*sent, now) : now;
        _messages.push_back(pMessage);
        _bytes += bytes;
        ++_stored;
        // The size check keeps at least the newest message even when it alone passes the byte cap.
        while (_messages.size() > _count || (_bytes > _bytesCap && _messages.size() > 1))
        {
            _bytes -= _messages.front()->bytes();
            dropped.push_back(std::move(_messages.front()));
            _messages.pop_front();
            ++_overflowed;
        }

        // Every waiter registered when nothing was there for it, and every new message has
        // a higher Id than any it asked after: whoever it is for is woken by it alone.
        woken.swap(_forAnyone);
        // A message to a name wakes only that name's waiters; a message to everyone also wakes
        // every named waiter, since select gives such readers messages without a To.
        if (to)
        {
            const auto it = _forName.find(*to);
            if (it != _forName.end())
            {
                woken.insert(woken.end(), it->second.begin(), it->second.end());
                _forName.erase(it);
            }
        }
        else
        {
            for (auto& entry : _forName)
                woken.insert(woken.end(), entry.second.begin(), entry.second.end());
            _forName.clear();
        }
        // _waiters counts the waiters in both lists; those woken leave the count here.
        _waiters -= woken.size();

        // Queued under the lock, so that the streams take the messages in Id order and a
        // stream subscribing now gets this one either in its backlog or here, not both.
        std::vector<StreamPtr> streams = _streams.matching(to);
        if (!streams.empty())
            _events.add(messageEvent(pMessage->id, pMessage->members, 0), std::move(streams));
    }
    _events.flush();

    if (!woken.empty())
    {
        // One buffer for every waiter: they all get the same answer.
        const auto pAnswer = std::make_shared<const std::string>(render({pMessage}));
        for (const auto& pWaiter : woken)
        {
            // Delivered counts only the waiters that accepted the answer.
            if (pWaiter->giveShared(pAnswer))
                countDelivered(1);
        }
    }
    return pMessage->id;
}

// Nothing matching gives nullopt, not an empty array; the caller uses none() for that.
std::optional<std::string> MessageBoard::read(const Query& query, std::optional<std::size_t> newest)
{
    std::vector<MessagePtr> dropped;
    std::vector<MessagePtr> found;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        expire(_clock(), dropped);
        found = select(query, newest);
    }
    // Bounding and rendering run outside the lock; the shared pointers in found keep their
    // messages alive even if expired meanwhile.
    bound(found);
    if (found.empty())
        return std::nullopt;
    countDelivered(found.size());
    return render(found);
}

void MessageBoard::readOrWait(const Query& query, std::shared_ptr<LaterAnswer> pWaiter,
                              std::optional<std::size_t> newest)
{
    std::vector<MessagePtr> dropped;
    std::vector<MessagePtr> found;
    Waiters gone;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        expire(_clock(), dropped);
        found = select(query, newest);
        if (found.empty())
        {
            // Dead waiters are swept here, before another is added, so abandoned requests cannot
            // pile up without bound.
            prune(false, gone);
            // A waiter that already stopped waiting is not registered, so it never enters
            // _waiters.
            if (!pWaiter->waiting())
                return;
            if (query.forName)
                _forName[*query.forName].push_back(std::move(pWaiter));
            else
                _forAnyone.push_back(std::move(pWaiter));
            ++_waiters;
            return;
        }
    }
    bound(found);
    if (pWaiter->give(render(found)))
        countDelivered(found.size());
}

// The sweep here is forced, so waiting excludes requests that have stopped waiting.
MessageBoard::Counts MessageBoard::counts()
{
    std::vector<MessagePtr> dropped;
    Waiters gone;
    Counts counts;
    std::lock_guard<std::mutex> lock(_mutex);
    expire(_clock(), dropped);
    prune(true, gone);
    counts.kept = _messages.size();
    counts.bytes = _bytes;
    counts.waiting = _waiters;
    counts.stored = _stored;
    counts.delivered = _delivered.load(std::memory_order_relaxed);
    counts.expired = _expired;
    counts.overflowed = _overflowed;
    counts.streams = _streams.prune();
    counts.eventsSent = _events.sent();
    return counts;
}

void MessageBoard::subscribe(const StreamQuery& query, StreamPtr pStream)
{
    std::vector<MessagePtr> dropped;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const Clock::time_point now = _clock();
        expire(now, dropped);
        EventText pLost = lostFor(query);
        // Selecting, queueing and registering all happen under one lock, so a concurrent add
        // either lands in this backlog or reaches the stream later as a live event.
        std::vector<MessagePtr> found = select({query.forName, query.after.value_or(0)}, std::nullopt);
        // The newest that fit: a stream cannot ask for the rest, and its queue is bounded.
        std::size_t bytes = 0;
        std::size_t kept = 0;
        // Counted from the newest backwards with 64 bytes per event besides its members. With the
        // default 512 KiB and members of 1000 bytes, each takes 1064 and 492 fit.
        while (kept < found.size() && kept < _answerCount)
        {
            const Message& message = *found[found.size() - 1 - kept];
            bytes += message.members.size() + 64;
            if (bytes > query.backlogBytes)
                break;
            ++kept;
        }
        if (kept < found.size())
        {
            // When the backlog is cut, the lost event from lostFor is replaced by one naming the
            // first Id kept, or the next Id to be given when none fit.
            found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(kept));
            pLost = lostEvent(found.empty() ? _lastId + 1 : found.front()->id);
        }
        if (pLost)
            _events.add(std::move(pLost), pStream);
        for (const MessagePtr& pMessage : found)
        {
            const double age = std::chrono::duration<double>(now - pMessage->sent).count();
            _events.add(messageEvent(pMessage->id, pMessage->members, age), pStream);
        }
        // A stream that closed while its backlog was queued is not registered.
        if (pStream->open())
            _streams.add(query.forName, std::move(pStream));
    }
    _events.flush();
}

EventText MessageBoard::lostFor(const StreamQuery& query) const
{
    if (!query.after)
        return nullptr;
    const Poco::UInt64 after = *query.after;
    // An Id never given comes from before a restart: whatever came before now is lost to it.
    if (after > _lastId)
        return lostEvent(_messages.empty() ? _lastId + 1 : _messages.front()->id);
    const Poco::UInt64 first = _messages.empty() ? _lastId + 1 : _messages.front()->id;
    // With after 5 and the first kept Id 9, the stream gets lost with First 9; with after 8,
    // nothing is lost, since 9 comes next.
    return after + 1 < first ? lostEvent(first) : nullptr;
}

void MessageBoard::bound(std::vector<MessagePtr>& found) const
{
    // An item takes its members and at most 80 bytes more: its Id, its age and its braces.
    std::size_t bytes = 4;
    std::size_t kept = 0;
    while (kept < found.size() && kept < _answerCount)
    {
        // With an answer limit of 1000 and members of 500 bytes, the first gives 4 + 580 = 584 and
        // is kept; the second gives 1164 and stops the loop. The first message is kept whatever
        // its size.
        bytes += found[kept]->members.size() + 80;
        if (bytes > _answerBytes && kept > 0)
            break;
        ++kept;
    }
    found.resize(kept);
}

void MessageBoard::expire(Clock::time_point now, std::vector<MessagePtr>& dropped)
{
    // Only the front is examined: expiry stops at the first message still within its age.
    while (!_messages.empty() && now - _messages.front()->sent > _keep)
    {
        _bytes -= _messages.front()->bytes();
        dropped.push_back(std::move(_messages.front()));
        _messages.pop_front();
        ++_expired;
    }
}

std::vector<MessagePtr> MessageBoard::select(const Query& query, std::optional<std::size_t> newest) const
{
    std::vector<MessagePtr> found;
    if (_messages.empty())
        return found;
    // An Id never given comes from before a restart: such a reader gets what is kept.
    const Poco::UInt64 after = query.after > _lastId ? 0 : query.after;
    // Ids increase along the kept messages, with gaps where a stream's were left out.
    const auto start =
        std::upper_bound(_messages.begin(), _messages.end(), after,
                         [](Poco::UInt64 id, const MessagePtr& pMessage) { return id < pMessage->id; });
    for (auto it = start; it != _messages.end(); ++it)
    {
        const MessagePtr& pMessage = *it;
        // A reader with a name gets messages for that name and those without a To.
        if (!query.forName || !pMessage->to || *pMessage->to == *query.forName)
            found.push_back(pMessage);
    }
    if (newest && found.size() > *newest)
        found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(*newest));
    return found;
}

void MessageBoard::prune(bool always, Waiters& gone)
{
    if (!always && _waiters < _pruneAt)
        return;
    const auto sweep = [&gone](Waiters& waiters)
    {
        const auto kept = std::partition(waiters.begin(), waiters.end(),
                                         [](const std::shared_ptr<LaterAnswer>& p) { return p->waiting(); });
        std::move(kept, waiters.end(), std::back_inserter(gone));
        waiters.erase(kept, waiters.end());
    };
    sweep(_forAnyone);
    for (auto it = _forName.begin(); it != _forName.end();)
    {
        sweep(it->second);
        // Names whose waiters have all gone are erased, so the map does not keep a key for every
        // name ever waited on.
        it = it->second.empty() ? _forName.erase(it) : std::next(it);
    }
    _waiters -= gone.size();
    // Sweeping again only once as many more have come keeps the cost per waiter constant.
    _pruneAt = std::max<std::size_t>(64, 2 * _waiters);
}

std::string MessageBoard::render(const std::vector<MessagePtr>& messages) const
{
    // Ages are taken at rendering time, so one answer shows every message at the same moment.
    const Clock::time_point now = _clock();
    std::size_t size = 4;
    for (const MessagePtr& pMessage : messages)
        size += pMessage->members.size() + 64;
    std::string out;
    out.reserve(size);
    out += "[\n";
    const char* separator = "";
    for (const MessagePtr& pMessage : messages)
    {
        const double age = std::max(0.0, std::chrono::duration<double>(now - pMessage->sent).count());
        char number[64];
        out += separator;
        std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(pMessage->id));
        out += "    {\n        \"Id\": ";
        out += number;
        out += ",\n";
        out += pMessage->members;
        std::snprintf(number, sizeof(number), "%.3f", age);
        out += number;
        out += "\n    }";
        separator = ",\n";
    }
    out += "\n]";
    return out;
}
