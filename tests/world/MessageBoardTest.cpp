/*
 * Tests MessageBoard through its public calls. Post and store add messages with rising Ids, and
 * read renders what a query may see as a JSON array. readOrWait either answers at once or keeps a
 * LaterAnswer until a later post or store gives it a body. BoardClock lets a test move time by
 * hand, so ages and the minute of keeping come out exact, and bounds sets how many messages and
 * bytes the board keeps. Answers are checked by parsing them back into Seen records, or into their
 * Ids alone, next to the board's counts.
 */
#include "world/MessageBoard.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <mutex>

namespace
{

// A clock that moves only when the test moves it.
struct BoardClock
{
    // Starts an hour past the epoch, leaving room for times a test sets before now, as the stored
    // messages dated back in time do.
    MessageBoard::Clock::time_point now = MessageBoard::Clock::time_point() + std::chrono::hours(1);
    // The function captures this, so the BoardClock must outlive any board given it, and each
    // change to now is seen by the board at its next call.
    std::function<MessageBoard::Clock::time_point()> function()
    {
        return [this] { return now; };
    }
};

// Messages kept for a minute, at most count of them in at most bytes.
WorldLimits bounds(std::size_t count, std::size_t bytes)
{
    // Only the two limits are set; every other member keeps its WorldLimits default.
    WorldLimits limits;
    limits.messagesKept = count;
    limits.messageBytesKept = bytes;
    return limits;
}

// The front's later answer as a test holds it: the first answer wins, and the test can
// end the wait as the front does when it runs out.
class TestLaterAnswer : public LaterAnswer
{
public:
    // Takes a body only while waiting: the first give clears _waiting and returns true, and any
    // later give, or one after end, returns false and keeps the first body; _given counts accepted
    // gives, so a test can tell that a second give was refused.
    bool give(std::string body) override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_waiting)
                return false;
            _waiting = false;
            _body = std::move(body);
            ++_given;
        }
        // Outside this answer's own lock, as the front's does its waking.
        if (_onGive)
            _onGive();
        return true;
    }
    bool waiting() const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _waiting;
    }
    // Ends the wait without a body, so waiting() turns false and every later give is refused.
    void end()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _waiting = false;
    }
    std::string body() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _body;
    }
    int given() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _given;
    }
    // Run after each accepted give with this answer's lock released, so a test can call back into
    // the board from inside the board's own give.
    std::function<void()> _onGive;

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex _mutex;
    bool _waiting = true;
    std::string _body;
    int _given = 0;
};

// One message of a read as parsed back; age is in seconds, rendered with three decimals (1500 ms
// reads as 1.500).
struct Seen
{
    Poco::UInt64 id;
    std::string from;
    std::string to; // "" when absent
    std::string text;
    double age;
};

// Expects a JSON array of objects holding Id, From, Text and Age, with To optional; a missing
// member or an answer that is not an array throws from Poco and fails the test.
std::vector<Seen> parse(const std::string& answer)
{
    std::vector<Seen> seen;
    Poco::JSON::Parser parser;
    const auto pArray = parser.parse(answer).extract<Poco::JSON::Array::Ptr>();
    for (std::size_t i = 0; i < pArray->size(); ++i)
    {
        const auto pObject = pArray->getObject(static_cast<unsigned>(i));
        seen.push_back({pObject->getValue<Poco::UInt64>("Id"), pObject->getValue<std::string>("From"),
                        pObject->has("To") ? pObject->getValue<std::string>("To") : "",
                        pObject->getValue<std::string>("Text"), pObject->getValue<double>("Age")});
    }
    return seen;
}

// A read with nothing to give returns no value; that maps to an empty list here, so a case can
// expect {} either way.
std::vector<Poco::UInt64> ids(const std::optional<std::string>& answer)
{
    std::vector<Poco::UInt64> found;
    if (answer)
    {
        for (const Seen& seen : parse(*answer))
            found.push_back(seen.id);
    }
    return found;
}

// after 0 means from the oldest message kept, as the cases below show.
MessageBoard::Query query(std::optional<std::string> forName, Poco::UInt64 after = 0)
{
    return {std::move(forName), after};
}

} // namespace

TEST(MessageBoard, AddressedAndBroadcastDelivery)
{
    MessageBoard board;
    // Ids start at 1 and rise by one for each post, whatever the sender or the addressee.
    EXPECT_EQ(board.post("Miner01", std::string("Scout"), "come to 1520, 884"), 1u);
    EXPECT_EQ(board.post("Miner01", std::nullopt, "leaving"), 2u);
    EXPECT_EQ(board.post("Scout", std::string("Miner01"), "on my way"), 3u);
    EXPECT_EQ(board.post("Scout", std::string("scout"), "letter case counts"), 4u);

    // A reader sees messages addressed to its exact name plus every broadcast; names compare with
    // letter case, an empty or unknown name sees only the broadcast, and no name at all sees every
    // message.
    const struct
    {
        std::optional<std::string> forName;
        std::vector<Poco::UInt64> ids;
    } cases[] = {
        {"Scout", {1, 2}}, {"Miner01", {2, 3}}, {"scout", {2, 4}},
        {"Nobody", {2}},   {"", {2}},           {std::nullopt, {1, 2, 3, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(board.read(query(c.forName))), c.ids) << c.forName.value_or("(every message)");

    const std::vector<Seen> seen = parse(*board.read(query("Scout")));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].from, "Miner01");
    EXPECT_EQ(seen[0].to, "Scout");
    EXPECT_EQ(seen[0].text, "come to 1520, 884");
    EXPECT_EQ(seen[1].to, "");
    EXPECT_EQ(board.counts().stored, 4u);
    // delivered sums the messages given by each read: 2+2+2+1+1+4 for the six case reads, then 2
    // for the read of Scout, 14 in all.
    EXPECT_EQ(board.counts().delivered, 2u + 2 + 2 + 1 + 1 + 4 + 2);
}

TEST(MessageBoard, RendersInTheHouseStyle)
{
    BoardClock clock;
    MessageBoard board(WorldLimits(), clock.function());
    board.post("Miner01", std::string("Scout"), "come to \"1520, 884\"\n");
    // At the read the first message is 1.5 s old and the second 0 s, printed as 1.500 and 0.000.
    clock.now += std::chrono::milliseconds(1500);
    board.post("Scout", std::nullopt, "ok");
    // Four-space indents, no To member for a broadcast, and quotes and the newline escaped inside
    // Text.
    EXPECT_EQ(*board.read(query(std::nullopt)), "[\n"
                                                "    {\n"
                                                "        \"Id\": 1,\n"
                                                "        \"From\": \"Miner01\",\n"
                                                "        \"To\": \"Scout\",\n"
                                                "        \"Text\": \"come to \\\"1520, 884\\\"\\n\",\n"
                                                "        \"Age\": 1.500\n"
                                                "    },\n"
                                                "    {\n"
                                                "        \"Id\": 2,\n"
                                                "        \"From\": \"Scout\",\n"
                                                "        \"Text\": \"ok\",\n"
                                                "        \"Age\": 0.000\n"
                                                "    }\n"
                                                "]");
    // Nothing comes after Id 2, the newest, so read gives no value rather than an empty array;
    // none() is the text of that empty answer.
    EXPECT_FALSE(board.read(query(std::nullopt, 2)));
    EXPECT_EQ(MessageBoard::none(), "[]");
}

TEST(MessageBoard, AfterAndTheDroppedOldest)
{
    // At most three messages kept, with bytes far beyond what five need, so only the count drops
    // messages.
    MessageBoard board(bounds(3, 1 << 20));
    for (int i = 1; i <= 5; ++i)
        board.post("Miner01", std::nullopt, "message " + std::to_string(i));
    // after equal to the newest gives nothing; after a dropped Id (1) or an Id the board never
    // gave (6, or the largest value) gives all that is kept.
    const struct
    {
        Poco::UInt64 after;
        std::vector<Poco::UInt64> ids;
    } cases[] = {
        {0, {3, 4, 5}}, // the oldest two were dropped: the first Id tells the reader
        {1, {3, 4, 5}},
        {3, {4, 5}},
        {4, {5}},
        {5, {}},
        {6, {3, 4, 5}}, // never given: from before a restart
        {~Poco::UInt64(0), {3, 4, 5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(board.read(query(std::nullopt, c.after))), c.ids) << c.after;
    // The second argument of read caps the answer to the newest messages: 2 leaves 4 and 5.
    EXPECT_EQ(ids(board.read(query(std::nullopt), 2)), (std::vector<Poco::UInt64>{4, 5}));
    const MessageBoard::Counts counts = board.counts();
    // overflowed counts drops made for room and expired counts drops made for age, while stored
    // counts every message ever taken.
    EXPECT_EQ(counts.kept, 3u);
    EXPECT_EQ(counts.stored, 5u);
    EXPECT_EQ(counts.overflowed, 2u);
    EXPECT_EQ(counts.expired, 0u);
}

TEST(MessageBoard, TheOldestAreDroppedPastTheBytes)
{
    MessageBoard sizer;
    sizer.post("Miner01", std::nullopt, std::string(1000, 't'));
    // The bytes a board charges for one 1000-character message, overhead included.
    const std::size_t one = sizer.counts().bytes;
    // Room for two and a half such messages.
    MessageBoard board(bounds(10000, one * 5 / 2));
    // Each post past the second pushes the bytes over two and a half messages, so the oldest goes:
    // four posts leave 3 and 4 at exactly twice one.
    for (int i = 0; i < 4; ++i)
        board.post("Miner01", std::nullopt, std::string(1000, 't'));
    EXPECT_EQ(ids(board.read(query(std::nullopt))), (std::vector<Poco::UInt64>{3, 4}));
    EXPECT_EQ(board.counts().bytes, 2 * one);
    EXPECT_EQ(board.counts().overflowed, 2u);
    // One message is kept whatever its size.
    MessageBoard tiny(bounds(10000, 1));
    tiny.post("Miner01", std::nullopt, "a");
    tiny.post("Miner01", std::nullopt, "b");
    // The lone message stays even past the byte limit, but b pushes a out.
    EXPECT_EQ(ids(tiny.read(query(std::nullopt))), (std::vector<Poco::UInt64>{2}));
}

TEST(MessageBoard, MessagesExpireAfterTheirTimeAndGiveBackTheirBytes)
{
    BoardClock clock;
    MessageBoard board(bounds(10000, 1 << 20), clock.function());
    EXPECT_EQ(board.counts().bytes, 0u);
    board.post("Miner01", std::nullopt, std::string(4096, 't'));
    // A message costs more than its text: 4096 characters are charged more than 4096 bytes.
    const std::size_t oneMessage = board.counts().bytes;
    EXPECT_GT(oneMessage, 4096u);
    clock.now += std::chrono::seconds(30);
    board.post("Miner01", std::string("Scout"), "second");
    EXPECT_GT(board.counts().bytes, oneMessage);

    clock.now += std::chrono::seconds(30);
    EXPECT_EQ(ids(board.read(query(std::nullopt))), (std::vector<Poco::UInt64>{1, 2})); // exactly 60 s: kept
    clock.now += std::chrono::milliseconds(1);
    // One millisecond past the minute, message 1 (posted at 0 s) expires while message 2 (posted
    // at 30 s) stays.
    EXPECT_EQ(ids(board.read(query(std::nullopt))), (std::vector<Poco::UInt64>{2}));
    clock.now += std::chrono::seconds(30);
    // At 90.001 s message 2 is 60.001 s old and gone too, so read gives no value.
    EXPECT_FALSE(board.read(query(std::nullopt)));
    const MessageBoard::Counts counts = board.counts();
    EXPECT_EQ(counts.kept, 0u);
    EXPECT_EQ(counts.bytes, 0u);
    // Both count as expired, and the bytes return to zero, so nothing charged is left behind.
    EXPECT_EQ(counts.expired, 2u);
    // Ids go on increasing after everything expired.
    EXPECT_EQ(board.post("Miner01", std::nullopt, "third"), 3u);
}

TEST(MessageBoard, AWaitIsAnsweredByTheFirstMessageForIt)
{
    MessageBoard board;
    board.post("Scout", std::string("Miner01"), "before");
    auto pScout = std::make_shared<TestLaterAnswer>();
    auto pAnyone = std::make_shared<TestLaterAnswer>();
    // Scout's only message so far is addressed to Miner01 and the second reader asks after 1, the
    // newest, so both wait.
    board.readOrWait(query("Scout"), pScout);
    board.readOrWait(query(std::nullopt, 1), pAnyone);
    EXPECT_EQ(board.counts().waiting, 2u);

    // Message 2, to Other, wakes the reader of everything after 1 but not Scout.
    board.post("Miner01", std::string("Other"), "not for Scout");
    EXPECT_TRUE(pScout->waiting());
    EXPECT_EQ(ids(pAnyone->body()), (std::vector<Poco::UInt64>{2}));

    board.post("Miner01", std::string("Scout"), "come to 1520, 884");
    ASSERT_FALSE(pScout->waiting());
    const std::vector<Seen> seen = parse(pScout->body());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 3u);
    EXPECT_EQ(seen[0].text, "come to 1520, 884");

    // This broadcast finds no one waiting: each answer was given once, and the board no longer
    // holds either.
    board.post("Miner01", std::nullopt, "later");
    EXPECT_EQ(pScout->given(), 1);
    EXPECT_EQ(pAnyone->given(), 1);
    EXPECT_EQ(board.counts().waiting, 0u);
    // delivered counts the two messages given to waiters, as it counts the messages of reads.
    EXPECT_EQ(board.counts().delivered, 2u);
}

TEST(MessageBoard, NoneOfTheNewestWaitsForTheNextMessage)
{
    MessageBoard board;
    board.post("Miner01", std::nullopt, "old news");
    auto pFresh = std::make_shared<TestLaterAnswer>();
    // The third argument caps the kept messages given at once: 0 gives none, so pFresh waits for
    // the next post, while 1 gives message 1 straight away.
    board.readOrWait(query(std::nullopt), pFresh, 0);
    auto pNewest = std::make_shared<TestLaterAnswer>();
    board.readOrWait(query(std::nullopt), pNewest, 1);
    EXPECT_EQ(ids(pNewest->body()), (std::vector<Poco::UInt64>{1}));
    EXPECT_TRUE(pFresh->waiting());
    board.post("Miner01", std::nullopt, "news");
    EXPECT_EQ(ids(pFresh->body()), (std::vector<Poco::UInt64>{2}));
}

TEST(MessageBoard, ABroadcastWakesEveryWaiter)
{
    MessageBoard board;
    std::vector<std::shared_ptr<TestLaterAnswer>> answers;
    for (const char* name : {"a", "b", "c"})
    {
        answers.push_back(std::make_shared<TestLaterAnswer>());
        board.readOrWait(query(std::string(name)), answers.back());
    }
    answers.push_back(std::make_shared<TestLaterAnswer>());
    board.readOrWait(query(std::nullopt), answers.back());
    // A broadcast matches every name and the reader of everything, so all four are given message 1
    // and delivered counts four.
    board.post("Miner01", std::nullopt, "everyone");
    for (const auto& pAnswer : answers)
        EXPECT_EQ(ids(pAnswer->body()), (std::vector<Poco::UInt64>{1}));
    EXPECT_EQ(board.counts().delivered, 4u);
}

TEST(MessageBoard, AReaderWithSomethingToReadIsAnsweredAtOnce)
{
    MessageBoard board;
    board.post("Miner01", std::string("Scout"), "come");
    auto pAnswer = std::make_shared<TestLaterAnswer>();
    // A message already there is given at once, so the board keeps no waiter.
    board.readOrWait(query("Scout"), pAnswer);
    EXPECT_EQ(ids(pAnswer->body()), (std::vector<Poco::UInt64>{1}));
    EXPECT_EQ(board.counts().waiting, 0u);
}

TEST(MessageBoard, WaitersWhoseWaitEndedAreForgotten)
{
    MessageBoard board;
    std::vector<std::shared_ptr<TestLaterAnswer>> answers;
    for (int i = 0; i < 200; ++i)
    {
        answers.push_back(std::make_shared<TestLaterAnswer>());
        // Only seven names among two hundred waiters, so many wait on each name.
        board.readOrWait(query("bot" + std::to_string(i % 7)), answers.back());
    }
    EXPECT_EQ(board.counts().waiting, 200u);
    for (int i = 0; i < 150; ++i)
        answers[static_cast<std::size_t>(i)]->end();
    EXPECT_EQ(board.counts().waiting, 50u);
    // Forgotten means let go: only the test holds the ended ones now.
    EXPECT_EQ(answers[0].use_count(), 1);
    // The board still holds a reference to a waiter that is still waiting.
    EXPECT_EQ(answers[199].use_count(), 2);
    // One whose wait ended before it could be kept is not kept.
    auto pEnded = std::make_shared<TestLaterAnswer>();
    pEnded->end();
    board.readOrWait(query(std::nullopt), pEnded);
    EXPECT_EQ(board.counts().waiting, 50u);
}

TEST(MessageBoard, WaitersAreGivenOutsideTheLock)
{
    MessageBoard board;
    auto pAnswer = std::make_shared<TestLaterAnswer>();
    std::optional<std::string> readInGive;
    // The board's lock is not recursive: a give under it would never return.
    pAnswer->_onGive = [&] { readInGive = board.read(query(std::nullopt)); };
    board.readOrWait(query(std::nullopt), pAnswer);
    board.post("Miner01", std::nullopt, "hello");
    // The read inside give already sees message 1, so the message is stored before its waiters are
    // given.
    EXPECT_EQ(ids(readInGive), (std::vector<Poco::UInt64>{1}));
}

TEST(MessageBoard, MessagesWithGivenIdsKeepTheirIdsAndAgeAndComeInOrderOnly)
{
    BoardClock clock;
    MessageBoard board(bounds(10000, 1 << 20), clock.function());
    auto pWaiter = std::make_shared<TestLaterAnswer>();
    board.readOrWait(query(std::string("Scout")), pWaiter);

    // As a stream gives them: increasing, with gaps where some were left out elsewhere.
    EXPECT_TRUE(
        board.store(7, "Miner01", std::string("Scout"), "seven", clock.now - std::chrono::seconds(2)));
    ASSERT_EQ(pWaiter->given(), 1) << "a stored message wakes its waiters as a posted one does";
    EXPECT_EQ(parse(pWaiter->body()).at(0).id, 7u);
    EXPECT_TRUE(board.store(9, "Miner01", std::nullopt, "nine", clock.now));
    EXPECT_TRUE(board.store(12, "Scout", std::string("Miner01"), "twelve", clock.now));

    const struct
    {
        Poco::UInt64 id;
        MessageBoard::Clock::duration before;
        bool stored;
    } later[] = {
        {12, std::chrono::seconds(0), false},  // given again
        {10, std::chrono::seconds(0), false},  // out of order
        {13, std::chrono::seconds(61), false}, // past its age on arrival
        {14, std::chrono::seconds(0), true},   // after one left out: still in order
    };
    // store returns false for a refused message: an Id not above the highest one taken, or one
    // already past the minute on arrival.
    for (const auto& c : later)
        EXPECT_EQ(board.store(c.id, "Miner01", std::nullopt, "late", clock.now - c.before), c.stored) << c.id;

    const struct
    {
        Poco::UInt64 after;
        std::vector<Poco::UInt64> ids;
    } cases[] = {
        {0, {7, 9, 12, 14}}, {6, {7, 9, 12, 14}}, {7, {9, 12, 14}}, {8, {9, 12, 14}},
        {12, {14}},          {13, {14}},          {14, {}},         {15, {7, 9, 12, 14}},
    };
    // The after rules match those of posted Ids: an Id never given but below the newest (8, 13)
    // gives what follows it, and one above the newest (15) gives all that is kept.
    for (const auto& c : cases)
        EXPECT_EQ(ids(board.read(query(std::nullopt, c.after))), c.ids) << c.after;
    const std::vector<Seen> seen = parse(*board.read(query(std::nullopt)));
    EXPECT_DOUBLE_EQ(seen.at(0).age, 2.0) << "the age given, not the arrival";
    EXPECT_EQ(seen.at(0).to, "Scout");
    // stored counts only the four stores that were accepted.
    EXPECT_EQ(board.counts().stored, 4u);
    // A message posted here after them goes on from the highest Id given.
    EXPECT_EQ(board.post("Miner01", std::nullopt, "next"), 15u);
}
