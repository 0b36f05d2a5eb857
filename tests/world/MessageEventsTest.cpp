/*
 * Tests MessageBoard's event streams. subscribe attaches a TestStream, which first gets the kept
 * messages its query may see after its Id, then each new one meant for it, as frames of an
 * optional id line, an event line, a data line and a blank line. parse checks each frame, and
 * idsOf turns a stream's frames into Ids, writing a lost event as the negated First it names.
 * Other tests cover waiters sharing one buffer, the count and byte caps of an answer, and posts
 * that race new subscriptions.
 */
#include "TestStream.h"
#include "world/MessageBoard.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace
{

// The same hand-moved clock as in the board tests; it must outlive the board that calls it.
struct BoardClock
{
    MessageBoard::Clock::time_point now = MessageBoard::Clock::time_point() + std::chrono::hours(1);
    std::function<MessageBoard::Clock::time_point()> function()
    {
        return [this] { return now; };
    }
};

struct Event
{
    std::string name;
    std::string data;
};

// An event's name and data; asserts the frame: optional id, event, data, blank line.
Event parse(const std::string& text)
{
    Event event;
    std::size_t at = 0;
    // Only message events carry an id line; a lost event starts straight at its event line.
    if (text.compare(0, 4, "id: ") == 0)
        at = text.find('\n') + 1;
    EXPECT_EQ(text.compare(at, 7, "event: "), 0) << text;
    const std::size_t nameEnd = text.find('\n', at);
    // 7 is the length of "event: "; the data line starts at nameEnd + 1, and its "data: " is 6
    // long, so the data starts at nameEnd + 7.
    event.name = text.substr(at + 7, nameEnd - at - 7);
    EXPECT_EQ(text.compare(nameEnd + 1, 6, "data: "), 0) << text;
    const std::size_t dataEnd = text.find('\n', nameEnd + 1);
    event.data = text.substr(nameEnd + 7, dataEnd - nameEnd - 7);
    // Data must be one line: what follows it is exactly the blank line, so a newline left inside
    // the data fails here.
    EXPECT_EQ(text.substr(dataEnd), "\n\n") << text;
    return event;
}

// The Ids of the message events, and -First for a lost event.
std::vector<long long> idsOf(const TestStream& stream)
{
    std::vector<long long> ids;
    Poco::JSON::Parser parser;
    for (const std::string& text : stream.texts())
    {
        const Event event = parse(text);
        const auto pObject = parser.parse(event.data).extract<Poco::JSON::Object::Ptr>();
        // Negated so one vector holds both kinds: a lost event naming First 3 shows as -3.
        if (event.name == "lost")
            ids.push_back(-pObject->getValue<long long>("First"));
        else
            ids.push_back(pObject->getValue<long long>("Id"));
    }
    return ids;
}

// Only the count is bounded; the other limits keep their defaults.
WorldLimits kept(std::size_t count)
{
    WorldLimits limits;
    limits.messagesKept = count;
    return limits;
}

using Ids = std::vector<long long>;

} // namespace

TEST(MessageEvents, AnEventCarriesTheMessageAsOneLineWithTheMembersOfARead)
{
    BoardClock clock;
    MessageBoard board(WorldLimits(), clock.function());
    auto pStream = std::make_shared<TestStream>();
    board.subscribe({std::string("Scout"), std::nullopt}, pStream);
    // Quotes, a newline, a tab and a non-ASCII letter: the newline and tab are escaped so the data
    // stays one line, while the letter passes through as it is.
    board.post("Miner \"01\"", std::string("Scout"), "come to 1520, 884\nnow\t\u00e9");
    board.post("Miner01", std::nullopt, "leaving");

    const std::vector<std::string> texts = pStream->texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              "id: 1\nevent: message\ndata: {\"Id\": 1, \"From\": \"Miner \\\"01\\\"\", \"To\": \"Scout\", "
              "\"Text\": \"come to 1520, 884\\nnow\\t\u00e9\", \"Age\": 0.000}\n\n");
    EXPECT_EQ(texts[1], "id: 2\nevent: message\ndata: {\"Id\": 2, \"From\": \"Miner01\", \"Text\": "
                        "\"leaving\", \"Age\": 0.000}\n\n");

    // The same members and values as the items of a read.
    Poco::JSON::Parser parser;
    // An empty query has no name and no after, so it reads every kept message, in the same order
    // as the events.
    const auto pRead = parser.parse(*board.read({})).extract<Poco::JSON::Array::Ptr>();
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        const auto pEvent =
            Poco::JSON::Parser().parse(parse(texts[i]).data).extract<Poco::JSON::Object::Ptr>();
        const auto pItem = pRead->getObject(static_cast<unsigned>(i));
        std::vector<std::string> eventNames, itemNames;
        pEvent->getNames(eventNames);
        pItem->getNames(itemNames);
        // The same member names in the same order, then the same values as rendered text.
        EXPECT_EQ(eventNames, itemNames);
        for (const std::string& name : itemNames)
            EXPECT_EQ(pEvent->get(name).toString(), pItem->get(name).toString()) << name;
    }
}

TEST(MessageEvents, AStreamGetsWhatIsKeptAfterItsIdThenEachNewMessageForIt)
{
    BoardClock clock;
    MessageBoard board(kept(4), clock.function());
    board.post("a", std::string("Scout"), "1");
    board.post("a", std::string("Miner"), "2");
    board.post("a", std::nullopt, "3");

    const struct
    {
        std::optional<std::string> forName;
        std::optional<Poco::UInt64> after;
        Ids ids; // after the posts of 4 (to Miner), 5 (to all), 6 (to Scout), 7 (to Scout)
    } cases[] = {
        {std::nullopt, std::nullopt, {1, 2, 3, 4, 5, 6, 7}},
        {std::string("Scout"), std::nullopt, {1, 3, 5, 6, 7}},
        {std::string("Scout"), 1, {3, 5, 6, 7}},
        {std::string("Miner"), 3, {4, 5}},
        {std::string("Nobody"), 0, {3, 5}},
        // Nothing was dropped yet: an Id from before a restart is told it lost what came before.
        {std::nullopt, 99, {-1, 1, 2, 3, 4, 5, 6, 7}},
    };
    std::vector<std::shared_ptr<TestStream>> streams;
    for (const auto& c : cases)
    {
        streams.push_back(std::make_shared<TestStream>());
        // Each subscription gets at once what is kept for its query after its Id, or everything
        // kept when it has none: Scout gets 1 and 3 now, 5, 6 and 7 later.
        board.subscribe({c.forName, c.after}, streams.back());
    }
    board.post("a", std::string("Miner"), "4");
    board.post("a", std::nullopt, "5");
    board.post("a", std::string("Scout"), "6");
    // The first message is dropped for the fourth kept: a stream already open loses nothing.
    board.post("a", std::string("Scout"), "7");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(idsOf(*streams[i]), cases[i].ids) << i;

    // The same event text, one buffer, for every stream that took it.
    EXPECT_EQ(streams[0]->pieces().back().get(), streams[1]->pieces().back().get());
}

TEST(MessageEvents, AStreamAskingAfterDroppedMessagesIsToldFirst)
{
    BoardClock clock;
    WorldLimits limits = kept(3);
    MessageBoard board(limits, clock.function());
    for (int i = 1; i <= 5; ++i)
        board.post("a", std::nullopt, std::to_string(i));
    // Kept: 3, 4, 5.
    const struct
    {
        std::optional<Poco::UInt64> after;
        Ids ids;
    } cases[] = {
        {std::nullopt, {3, 4, 5}}, {0, {-3, 3, 4, 5}}, {1, {-3, 3, 4, 5}}, {2, {3, 4, 5}}, {4, {5}}, {5, {}},
        {6, {-3, 3, 4, 5}},
    };
    // after 0 or 1 names a dropped message, so a lost event with First 3 comes before the kept
    // ones; after 2 sits just before the oldest kept, so nothing is lost; after 6 is above the
    // newest and is also told it lost from 3; no after gets the kept ones with no lost event.
    for (const auto& c : cases)
    {
        auto pStream = std::make_shared<TestStream>();
        board.subscribe({std::nullopt, c.after}, pStream);
        EXPECT_EQ(idsOf(*pStream), c.ids) << (c.after ? std::to_string(*c.after) : "none");
    }

    auto pLate = std::make_shared<TestStream>();
    board.subscribe({std::nullopt, 1}, pLate);
    // A lost event has no id line, and its data holds only First.
    EXPECT_EQ(pLate->texts().at(0), "event: lost\ndata: {\"First\": 3}\n\n");

    // Everything gone for its age: the first Id still to come.
    clock.now += std::chrono::minutes(2);
    // Two minutes on, every message has expired, so First names 6, the next Id to be given.
    auto pAfterAll = std::make_shared<TestStream>();
    board.subscribe({std::nullopt, 2}, pAfterAll);
    EXPECT_EQ(idsOf(*pAfterAll), (Ids{-6}));
    // The next post follows the lost event straight away.
    board.post("a", std::nullopt, "6");
    EXPECT_EQ(idsOf(*pAfterAll), (Ids{-6, 6}));
}

TEST(MessageEvents, AStreamsFirstMessagesAreTheNewestThatFitAfterALostEvent)
{
    BoardClock clock;
    MessageBoard board(WorldLimits(), clock.function());
    for (int i = 1; i <= 10; ++i)
        board.post("a", std::nullopt, std::string(100, 'x'));
    // Room for three of them.
    auto pStream = std::make_shared<TestStream>();
    // The third member caps the bytes of the first messages: 700 bytes let through only the newest
    // of the ten hundred-character messages, after a lost event naming 8, and later posts come
    // without that cap.
    board.subscribe({std::nullopt, std::nullopt, 700}, pStream);
    EXPECT_EQ(idsOf(*pStream), (Ids{-8, 8, 9, 10}));
    board.post("a", std::nullopt, "11");
    EXPECT_EQ(idsOf(*pStream).back(), 11);
}

TEST(MessageEvents, AnEndedStreamIsDroppedAndTakesNothingMore)
{
    BoardClock clock;
    MessageBoard board(WorldLimits(), clock.function());
    auto pKept = std::make_shared<TestStream>();
    auto pGone = std::make_shared<TestStream>();
    board.subscribe({std::string("Scout"), std::nullopt}, pKept);
    board.subscribe({std::string("Scout"), std::nullopt}, pGone);
    board.post("a", std::string("Scout"), "1");
    EXPECT_EQ(board.counts().streams, 2u);
    // The ended stream is dropped by the next post: message 2 goes only to pKept, streams falls to
    // 1, and the board lets go of pGone.
    pGone->end();
    board.post("a", std::nullopt, "2");
    EXPECT_EQ(board.counts().streams, 1u);
    EXPECT_EQ(idsOf(*pKept), (Ids{1, 2}));
    EXPECT_EQ(idsOf(*pGone), (Ids{1}));
    // eventsSent counts each frame given: message 1 twice and message 2 once.
    EXPECT_EQ(board.counts().eventsSent, 3u);
    EXPECT_EQ(pKept.use_count(), 2); // the test's and the board's
    EXPECT_EQ(pGone.use_count(), 1);
}

TEST(MessageEvents, MessagesPostedWhileStreamsOpenAreNeitherLostNorTwice)
{
    MessageBoard board;
    constexpr int POSTERS = 3;
    constexpr int EACH = 300;
    // The posters spin until go, so they all start while the streams are being opened.
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; ++p)
    {
        posters.emplace_back(
            [&]
            {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < EACH; ++i)
                    board.post("a", std::nullopt, "m");
            });
    }
    std::vector<std::shared_ptr<TestStream>> streams;
    go = true;
    for (int i = 0; i < 60; ++i)
    {
        streams.push_back(std::make_shared<TestStream>());
        // Every stream must end with Ids 1 to 900 in order: none missed between what was kept at
        // subscribe and what came after, and none given twice.
        board.subscribe({std::nullopt, std::nullopt}, streams.back());
        std::this_thread::yield();
    }
    for (std::thread& poster : posters)
        poster.join();
    Ids all;
    for (long long id = 1; id <= POSTERS * EACH; ++id)
        all.push_back(id);
    for (const auto& pStream : streams)
        ASSERT_EQ(idsOf(*pStream), all);
}

TEST(MessageEvents, WaitersGivenTheSameMessageShareOneBuffer)
{
    class SharedWaiter : public LaterAnswer
    {
    public:
        // give wraps its body in a buffer of its own; the shared pointers compared below show the
        // board calls giveShared, with one buffer for all.
        bool give(std::string body) override { return giveShared(std::make_shared<const std::string>(body)); }
        bool giveShared(std::shared_ptr<const std::string> pBody) override
        {
            _pBody = std::move(pBody);
            return true;
        }
        bool waiting() const override { return !_pBody; }
        std::shared_ptr<const std::string> _pBody;
    };
    // The test's clock: the read below must give the same Age as the waiters' answer.
    BoardClock clock;
    MessageBoard board(WorldLimits(), clock.function());
    std::vector<std::shared_ptr<SharedWaiter>> waiters;
    for (const char* name : {"Scout", "Miner", "Scout"})
    {
        waiters.push_back(std::make_shared<SharedWaiter>());
        // Two waiters on Scout and one on Miner, each asking after 0.
        board.readOrWait({std::string(name), 0}, waiters.back());
    }
    waiters.push_back(std::make_shared<SharedWaiter>());
    board.readOrWait({}, waiters.back());
    // The broadcast wakes all four with one buffer, whose text matches a read made at the same
    // clock time.
    board.post("a", std::nullopt, "everyone");
    for (const auto& pWaiter : waiters)
    {
        ASSERT_TRUE(pWaiter->_pBody);
        EXPECT_EQ(pWaiter->_pBody.get(), waiters[0]->_pBody.get());
    }
    EXPECT_EQ(*waiters[0]->_pBody, *board.read({}));
}

TEST(MessageEvents, AnAnswerHoldsAtMostItsCountAndBytesTheOldestFirst)
{
    BoardClock clock;
    WorldLimits limits;
    limits.messageAnswerCount = 4;
    limits.messageAnswerBytes = 1000;
    MessageBoard board(limits, clock.function());
    for (int i = 1; i <= 6; ++i)
        board.post("a", std::nullopt, std::string(10, 'x'));
    // Six 10-character messages, then two of 800, which together overrun an answer of 1000 bytes.
    board.post("a", std::nullopt, std::string(800, 'y'));
    board.post("a", std::nullopt, std::string(800, 'z'));
    const auto idsRead = [&](Poco::UInt64 after, std::optional<std::size_t> newest = std::nullopt)
    {
        std::vector<Poco::UInt64> ids;
        const std::optional<std::string> answer = board.read({std::nullopt, after}, newest);
        if (!answer)
            return ids;
        EXPECT_LE(answer->size(), limits.messageAnswerBytes);
        const auto pArray = Poco::JSON::Parser().parse(*answer).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < pArray->size(); ++i)
            ids.push_back(pArray->getObject(static_cast<unsigned>(i))->getValue<Poco::UInt64>("Id"));
        return ids;
    };
    using U = std::vector<Poco::UInt64>;
    // Four is the count cap; after 4, messages 5 and 6 fit but adding 7 would pass 1000 bytes, so
    // 7 and 8 each come alone.
    EXPECT_EQ(idsRead(0), (U{1, 2, 3, 4}));
    EXPECT_EQ(idsRead(4), (U{5, 6}));
    EXPECT_EQ(idsRead(6), (U{7}));
    EXPECT_EQ(idsRead(7), (U{8}));
    EXPECT_EQ(idsRead(8), U{});
    // The newest five start at 4, and from there the oldest go in first until the count or the
    // bytes run out, so 7 does not fit after 4, 5 and 6.
    EXPECT_EQ(idsRead(0, 5), (U{4, 5, 6}));
}
