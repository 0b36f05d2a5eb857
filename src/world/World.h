#pragma once

#include "LockHolds.h"
#include "Near.h"
#include "NearEvents.h"
#include "PlayerTable.h"
#include "Refresher.h"
#include "Report.h"
#include "SharedAnswer.h"
#include "SharedReport.h"

#include "TableMutex.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// One world's players: the table, the lock that guards it and the counts kept under
// that lock. Every member takes the lock itself; nothing outside sees the table.
//
// Reports change the table under the lock. Reads copy under it only what they must, the
// players' sightings (where their immutable answer texts lie, their positions and last
// reports), and walk, sort, count and join outside it, so a reader of the whole world
// never stalls the reports.
class World
{
public:
    // The cap bounds the answer and the memory a password holder can claim. Whole-world
    // answers of at least shareBytes are shared by the readers that ask within shareFor
    // of their building.
    explicit World(std::size_t maxPlayers,
                   std::chrono::milliseconds shareFor = std::chrono::milliseconds(100),
                   std::size_t shareBytes = 64 * 1024)
        : _maxPlayers(maxPlayers), _sharedPlayers(shareFor, shareBytes), _sharedMap(shareFor, shareBytes)
    {
    }
    std::size_t maxPlayers() const { return _maxPlayers; }

    enum class Outcome
    {
        Stored,
        TableFull, // a new name while the table is full; nothing was changed
        Later      // stored; the answer goes to the function later() gave
    };

    // Takes a report's answer when it is built on another thread.
    using GiveLater = std::function<void(std::string&&)>;

    // Stores the report, forgets silent players and renders the answer, as one step:
    // the answer shows the table exactly as this report left it. With near, the answer
    // holds only the players near the report's position (with a limit, the nearest first).
    //
    // With later, a near answer that lists a large part of the world is ranked and joined
    // on the background thread (see refreshInBackground) instead, so that the caller's
    // thread goes on serving its bots: later() is called once, after the lock, for the
    // function that takes the answer there, and the outcome is Later. Without that thread,
    // or with WIDE_ANSWERS_WAITING_AT_MOST of them waiting for it, the caller builds it.
    Outcome accept(Report&& report, std::string& answer, const std::optional<Reach>& reach = std::nullopt,
                   const std::function<GiveLater()>& later = {});

    // The answer a report would get, without reporting anything; with near, around its point.
    // A small table's whole answer is joined under the lock, as a report's, and so lists its
    // players in the same order; past JOIN_UNDER_LOCK_BYTES of texts it is joined outside,
    // in an order of its own.
    void peek(std::string& answer, const std::optional<ReachFrom>& reach = std::nullopt);

    // The whole answer a report would get, built once for the readers asking within shareFor.
    SharedAnswer::Given sharedPlayers(const SharedAnswer::Wait& wait = {});
    // Whole-world answers past their age are built again on a thread of their own while
    // readers are given the one before (see SharedAnswer::refreshWith); prepareThread runs
    // first on that thread. Set before readers come.
    void refreshInBackground(std::function<void()> prepareThread);
    // The clock shared answers are dated by, for tests; set before readers come.
    void setShareClock(std::function<SharedAnswer::Clock::time_point()> clock)
    {
        _shareClock = std::move(clock);
    }

    struct PlayerView
    {
        std::string writtenName; // as the answer writes it: JSON-escaped, without quotes
        Poco::UInt32 x = 0;
        Poco::UInt32 y = 0;
        Poco::UInt32 z = 0;
        double secondsSilent = 0;
    };
    // Every known player with the time since its last report.
    std::vector<PlayerView> listPlayers();
    // The map's whole-world answer, rendered by render (from every known player and the
    // reports stored, as read together) once for the readers asking within shareFor. It
    // may run on another thread: it holds what it needs by value.
    using RenderMap = std::function<std::string(const std::vector<PlayerView>&, Poco::UInt64)>;
    SharedAnswer::Given sharedMap(const RenderMap& render, const SharedAnswer::Wait& wait = {});

    // What the map asks for in a large world: the players near a point or in a box, and
    // past `most` of them a count per area of a grid over two axes instead.
    struct MapQuery
    {
        std::optional<ReachFrom> reach;
        std::optional<Box> box;
        std::size_t most = 0; // 0: no bound
        unsigned axisA = 0;   // 0, 1, 2 for X, Y, Z: the grid's columns
        unsigned axisB = 1;   // and its rows
        unsigned grid = 64;   // columns and rows
    };
    struct MapView
    {
        std::vector<PlayerView> players;
        std::size_t known = 0;   // players in the world
        std::size_t matched = 0; // players the query found
        // Row by row, when more than `most` matched; players is then empty.
        std::vector<Poco::UInt32> areas;
        Box box; // what the grid spans
    };
    MapView mapView(const MapQuery& query);

    struct Counts
    {
        std::size_t players = 0;
        Poco::UInt64 reportsStored = 0;
        Poco::UInt64 answerBytes = 0; // bytes of player lists rendered, for reports and readers
    };
    Counts counts();

    // Shares this world with other nodes: from now on every report stored here is stamped
    // as node's and told to the sink, under the lock. Null stops it; once that call has
    // returned the sink is never called again.
    void share(ReportSink* pSink, Poco::UInt64 node);

    struct Applied
    {
        std::size_t stored = 0;
        std::size_t older = 0;   // a later report of the player was held already
        std::size_t refused = 0; // silent past the limit on arrival, or a new name while the table is full
    };
    // Other nodes' reports, in one hold of the lock: each stored as if it came age before
    // now, unless a report of the player that orders after it is held.
    Applied applyRemote(std::vector<RemoteReport>& batch, PlayerClock::time_point now);

    // The stream hears who comes within radius of the named player (NearEvents), from the
    // reports stored here and those applied from other nodes; first an enter for every
    // player already within it.
    void watchNear(const std::string& name, Poco::UInt32 radius, StreamPtr pStream);
    // While streams watch who comes near, forgets the players silent past the rule, so that
    // the streams hear them leave though no report or read comes to forget them. Called
    // about once a second; in batches of a read's few, the lock let go between them.
    void forgetForWatchers(PlayerClock::time_point now = PlayerClock::now());
    // What such a stream calls when it ends (AnswerStream::Options::ended).
    std::function<void()> nearStreamEnd() const { return _near.endNotice(); }
    struct Watching
    {
        std::size_t watches = 0; // streams watching who comes near
        Poco::UInt64 sent = 0;   // enter and leave events they took
    };
    // A stream whose client left keeps its watch until a report lets go of it: such
    // watches are let go here first (under the lock, only when a stream has ended since
    // they were last let go), so the count is of open streams.
    Watching watching();

    // The size of the latest answer, read without the lock, to size the next one.
    std::size_t answerSizeHint() const { return _players.answerSizeHint(); }

    // How long each read held the lock.
    LockHolds::Snapshot readLockHolds() const { return _readHolds.snapshot(); }
    struct Shared
    {
        Poco::UInt64 players = 0; // readers of /players served a shared answer
        Poco::UInt64 map = 0;     // and of /map.json
    };
    Shared sharedServed() const { return {_sharedPlayers.served(), _sharedMap.served()}; }

    // A near question past this many players takes the whole roster under the lock and
    // finds its players outside; below it, the index finds them under the lock.
    static constexpr std::size_t TAKE_ROSTER_PAST = 2048;
    // Joining this many bytes under the lock takes a few microseconds, no more than a
    // reader's hold on the texts costs.
    static constexpr std::size_t JOIN_UNDER_LOCK_BYTES = 64 * 1024;

    // A read, or a report with a near answer, forgets at most this many silent players
    // under the lock, and leaves the rest out of its answer: forgetting a whole world gone
    // quiet is for the reports with whole answers, and for the next reads, a few at a time.
    // Each one forgotten may copy a 32 kB chunk of the roster that a reader holds: 32 of
    // them copy about a megabyte.
    static constexpr std::size_t READ_FORGETS_AT_MOST = 32;

    // Wide near answers waiting for the background thread: each holds the roster as it
    // stood (the table copies the chunks it writes meanwhile), so only a few wait.
    static constexpr std::size_t WIDE_ANSWERS_WAITING_AT_MOST = 4;

private:
    class ReadLock;
    struct Taken;
    struct TakenWhole;
    class FlushNear;
    struct WideAnswer;
    Outcome acceptNear(Report&& report, std::string& answer, const Reach& reach,
                       const std::function<GiveLater()>& later);
    // A place among the wide answers waiting for the background thread, if one is free.
    bool takeWideTurn();
    // Under a read's lock: forgets silent players (a few), then takes the players near
    // reach, or the whole roster, and a hold on their texts. With pSmallAnswer, a small
    // table's whole answer is joined there instead, as a report's is: true then.
    bool take(const std::optional<ReachFrom>& reach, Taken& taken, std::string* pSmallAnswer = nullptr);
    // Under the lock: the sightings of the players a near question may list, a superset
    // that is filtered outside it; false when there are too many, and the roster is wanted.
    bool sightNear(const Point& centre, Poco::UInt32 radius, std::vector<PlayerTable::Sighting>& sighted);
    // Under the lock: forgets at most READ_FORGETS_AT_MOST silent players. Gives the time
    // before which the players still known are silent, to be left out; min() when none is.
    PlayerClock::time_point forgetAFew(PlayerClock::time_point now);
    // On the caller's thread, under the lock briefly: what a whole-world read needs, to be
    // read on any thread; with joinSmall, a small table's answer is joined there already.
    std::shared_ptr<TakenWhole> takeWhole(bool joinSmall);
    // The whole answer from what takeWhole took, on any thread.
    std::string joinWhole(TakenWhole& taken);
    void shareRoster(Roster::View& into);
    void makeRoomForRoster(Roster::View& into) const;
    // Under the lock: stores a report accepted here, stamped and told to the sink when shared.
    const PlayerEntry* storeLocal(Report&& report, PlayerClock::time_point now, SharedReport& shared);
    // Outside the lock: what the sink will be told, when the world is shared.
    void prepareShared(const Report& report, SharedReport& shared) const;

    // Joining a whole answer of this many bytes takes a few microseconds, about what a
    // waiter spins before it sleeps: past it, waiters sleep at once.
    static constexpr std::size_t SPIN_FOR_ANSWER_BYTES = 32 * 1024;

    const std::size_t _maxPlayers;
    TableMutex _mutex;
    PlayerTable _players;
    Poco::UInt64 _reportsStored = 0;
    Poco::UInt64 _answerBytes = 0;
    std::atomic<Poco::UInt64> _answerBytesOutside{0}; // of answers joined outside the lock
    std::atomic<std::size_t> _rosterSizeHint{0};      // players in the roster a reader took last
    std::atomic<std::size_t> _wideWaiting{0};         // wide near answers posted and not yet built
    LockHolds _readHolds;
    SharedAnswer _sharedPlayers;
    SharedAnswer _sharedMap;
    std::function<SharedAnswer::Clock::time_point()> _shareClock = [] { return SharedAnswer::Clock::now(); };
    NearEvents _near;
    std::atomic<ReportSink*> _pSink{nullptr};
    Poco::UInt64 _node = 0;
    // Last: its thread, which builds with the members above, is joined first.
    std::unique_ptr<Refresher> _pRefresher;
};

// The coordinate of a point on an axis numbered 0, 1, 2 for X, Y, Z.
Poco::UInt32 coordinate(const Point& point, unsigned axis);
