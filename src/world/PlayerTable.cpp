#include "PlayerTable.h"

#include <atomic>

#include "Report.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>

const PlayerEntry* PlayerTable::store(Report&& report, PlayerClock::time_point now, Stamp* pStamp)
{
    // Room first, so that running out of memory leaves the table as it was: a place in the
    // roster for a newcomer, and one among the retired texts should a reader need the old one.
    makeRoom();
    const auto [it, inserted] = _players.try_emplace(std::move(report.name));
    if (inserted)
        _answerOrderKept = false;
    PlayerEntry* pPlayer = &*it;
    PlayerRecord& record = pPlayer->second;
    try
    {
        if (inserted)
            _roster.prepareAppend();
        else
            _roster.prepareWrite(record.place);
    }
    catch (...)
    {
        if (inserted)
            _players.erase(it);
        throw;
    }
    if (pStamp)
    {
        // At the end of the clock's range (a stamp no clock gives) it stays there, not wraps.
        if (!inserted && !(record.stamp < *pStamp))
            pStamp->at = record.stamp.at + (record.stamp.at < std::numeric_limits<Poco::Int64>::max());
        record.stamp = *pStamp;
    }
    // A kept index moves a known player itself, and writes its record as it does.
    const bool indexMoves = !inserted && _indexed;
    if (!indexMoves)
    {
        record.x = report.x;
        record.y = report.y;
        record.z = report.z;
    }
    if (inserted)
    {
        try
        {
            if (_indexed)
                _index.insert(pPlayer);
        }
        catch (...)
        {
            // Out of memory in the index, which is left as it was: forget the newcomer.
            _players.erase(it);
            throw;
        }
        record.place = static_cast<Poco::UInt32>(_roster.size());
        _roster.append();
        _rosterOwners.push_back(pPlayer);
    }
    else
    {
        // All or nothing: out of memory, the player stays as it was and the report is refused.
        if (indexMoves)
            _index.move(pPlayer, {report.x, report.y, report.z});
        unlink(pPlayer);
    }
    record.lastUpdate = now;
    link(pPlayer);
    _textBytes += report.text.size();
    _textBytes -= record.text.size();
    // Swap rather than copy: the old text is freed with the report, after the lock is gone.
    record.text.swap(report.text);
    if (!inserted)
        retire(report.text);
    if (_indexed)
        _index.retext(pPlayer);
    sight(pPlayer);
    return pPlayer;
}

void PlayerTable::makeRoom()
{
    if (_rosterOwners.size() == _rosterOwners.capacity())
        _rosterOwners.reserve(std::max<std::size_t>(16, _rosterOwners.capacity() * 2));
    // Readers are counted up under the lock only, so none comes between this and retire.
    if (_readers.load(std::memory_order_relaxed) > 0 && _pEra->retired.size() == _pEra->retired.capacity())
        _pEra->retired.reserve(std::max<std::size_t>(64, _pEra->retired.capacity() * 2));
}

void PlayerTable::sight(PlayerEntry* pPlayer)
{
    const PlayerRecord& record = pPlayer->second;
    Sighting& sighting = _roster.write(record.place);
    sighting.pText = record.text.data();
    sighting.lastUpdate = record.lastUpdate;
    sighting.textSize = static_cast<Poco::UInt32>(record.text.size());
    sighting.at = {record.x, record.y, record.z};
}

void PlayerTable::retire(std::string& text)
{
    // No reader holds texts: none can see this one. Readers are counted up under the lock,
    // and each lowers the count with release order after its last look at a text, so this
    // acquire orders the text's free after every such look.
    if (_readers.load(std::memory_order_acquire) == 0)
        return;
    _pEra->retired.push_back(std::move(text)); // within the room makeRoom keeps
    text.clear();
}

TextHold PlayerTable::holdTexts(std::shared_ptr<ReadEra>& pSpare, std::shared_ptr<ReadEra>& pDrop)
{
    if (_pEra && _pEra->retired.empty())
        return TextHold(_pEra, _readers);
    if (!pSpare)
        pSpare = std::make_shared<ReadEra>();
    // Readers still in the old era keep it, and through it this one.
    if (_pEra)
        _pEra->pNext = pSpare;
    pDrop = std::move(_pEra);
    _pEra = std::move(pSpare);
    return TextHold(_pEra, _readers);
}

const PlayerEntry* PlayerTable::storeIfNewer(Report&& report, PlayerClock::time_point lastUpdate,
                                             const Stamp& stamp)
{
    const auto it = _players.find(report.name);
    if (it != _players.end() && !(it->second.stamp < stamp))
        return nullptr;
    // Ordered after the held stamp, so store keeps it as it is.
    Stamp kept = stamp;
    return store(std::move(report), lastUpdate, &kept);
}

void PlayerTable::useIndex()
{
    if (_indexed)
        return;
    auto it = _players.begin();
    try
    {
        for (; it != _players.end(); ++it)
            _index.insert(&*it);
    }
    catch (...)
    {
        // Out of memory part way: take back the players placed so far.
        for (auto placed = _players.begin(); placed != it; ++placed)
            _index.remove(&*placed);
        throw;
    }
    _indexed = true;
}

void PlayerTable::unlink(PlayerEntry* pPlayer)
{
    PlayerRecord& record = pPlayer->second;
    (record.pOlder ? record.pOlder->second.pNewer : _pOldest) = record.pNewer;
    (record.pNewer ? record.pNewer->second.pOlder : _pNewest) = record.pOlder;
    record.pOlder = record.pNewer = nullptr;
}

void PlayerTable::link(PlayerEntry* pPlayer)
{
    PlayerRecord& record = pPlayer->second;
    PlayerEntry* pOlder = _pNewest;
    while (pOlder && pOlder->second.lastUpdate > record.lastUpdate)
        pOlder = pOlder->second.pOlder;
    PlayerEntry* pNewer = pOlder ? pOlder->second.pNewer : _pOldest;
    record.pOlder = pOlder;
    record.pNewer = pNewer;
    (pOlder ? pOlder->second.pNewer : _pOldest) = pPlayer;
    (pNewer ? pNewer->second.pOlder : _pNewest) = pPlayer;
}

bool PlayerTable::removeStalePlayers(PlayerClock::time_point now, std::size_t most)
{
    const PlayerClock::time_point limit = now - _forgetAfter;
    for (; _pOldest && _pOldest->second.lastUpdate < limit; --most)
    {
        if (most == 0)
            return false;
        makeRoom();
        _roster.prepareWrite(_pOldest->second.place);
        erase(_pOldest);
    }
    return true;
}

void PlayerTable::erase(PlayerEntry* pPlayer)
{
    if (_pListener)
        _pListener->forgetting(pPlayer);
    _answerOrderKept = false;
    unlink(pPlayer);
    if (_indexed)
        _index.remove(pPlayer);
    _textBytes -= pPlayer->second.text.size();
    // The last sighting takes the forgotten one's place.
    const Poco::UInt32 place = pPlayer->second.place;
    _roster.write(place) = _roster[_roster.size() - 1];
    _rosterOwners[place] = _rosterOwners.back();
    _rosterOwners[place]->second.place = place;
    _roster.removeLast();
    _rosterOwners.pop_back();
    retire(pPlayer->second.text);
    // By iterator: a key that refers into the element itself is not for erase(key).
    _players.erase(_players.find(pPlayer->first));
}

namespace
{

void prefetchText(const char* pText, std::size_t size)
{
    for (std::size_t line = 0; line < size; line += 64)
        __builtin_prefetch(pText + line);
}

} // namespace

void PlayerTable::render(std::string& out) const
{
    out.clear();
    out.reserve(_textBytes + 2 * _players.size() + 4);
    out += "[\n";
    if (_answerOrderKept)
        renderInOrder(out);
    else
        renderByMap(out);
    out += "\n]";
    _answerSizeHint.store(out.size(), std::memory_order_relaxed);
}

void PlayerTable::renderInOrder(std::string& out) const
{
    // Each report leaves its player's text somewhere new on the heap: the texts a few
    // players ahead are asked for while this one is copied, so their loads overlap.
    constexpr std::size_t AHEAD = 8;
    const std::size_t count = _answerOrder.size();
    const auto prefetch = [this](Poco::UInt32 place)
    {
        const Sighting& sighting = _roster[place];
        prefetchText(sighting.pText, sighting.textSize);
    };
    for (std::size_t i = 0; i < std::min(AHEAD, count); ++i)
        prefetch(_answerOrder[i]);
    if (count == 0)
        return;
    // Sized once and copied into: an append per text and per separator, each with its
    // capacity check, made a 1,000-player update under the lock 11.0 us where this takes 7.7.
    std::size_t bytes = 2 * (count - 1);
    for (const Poco::UInt32 place : _answerOrder)
        bytes += _roster[place].textSize;
    const std::size_t start = out.size();
    out.resize(start + bytes);
    char* pOut = &out[start];
    for (std::size_t i = 0; i < count; ++i)
    {
        if (i + AHEAD < count)
            prefetch(_answerOrder[i + AHEAD]);
        if (i > 0)
        {
            pOut[0] = ',';
            pOut[1] = '\n';
            pOut += 2;
        }
        const Sighting& sighting = _roster[_answerOrder[i]];
        std::memcpy(pOut, sighting.pText, sighting.textSize);
        pOut += sighting.textSize;
    }
}

void PlayerTable::renderByMap(std::string& out) const
{
    // The order is noted on the way, for the answers until a player comes or goes. Without
    // room for it this answer is still whole, and the next one walks the map again.
    bool noting = true;
    try
    {
        _answerOrder.clear();
        _answerOrder.reserve(_players.size());
    }
    catch (const std::bad_alloc&)
    {
        noting = false;
    }
    constexpr int AHEAD = 8;
    auto pAhead = _players.begin();
    for (int i = 0; i < AHEAD && pAhead != _players.end(); ++i, ++pAhead)
        prefetchText(pAhead->second.text.data(), pAhead->second.text.size());
    bool first = true;
    for (const auto& entry : _players)
    {
        if (pAhead != _players.end())
        {
            prefetchText(pAhead->second.text.data(), pAhead->second.text.size());
            ++pAhead;
        }
        if (!first)
            out += ",\n";
        first = false;
        out += entry.second.text;
        if (noting)
            _answerOrder.push_back(entry.second.place); // within the room reserved
    }
    _answerOrderKept = noting;
}

void PlayerTable::findNear(const Point& centre, const Reach& reach, const PlayerEntry* pFirst,
                           std::vector<Found>& found)
{
    useIndex();
    found.clear();
    _index.collectWithin(centre, reach.radius, found);
    if (reach.limit == 0)
        return;
    const auto order = [pFirst](const Found& a, const Found& b)
    {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        const bool aFirst = a.pEntry->pPlayer == pFirst;
        const bool bFirst = b.pEntry->pPlayer == pFirst;
        if (aFirst != bFirst)
            return aFirst;
        return writtenName({a.pEntry->pText, a.pEntry->textSize}) <
               writtenName({b.pEntry->pText, b.pEntry->textSize});
    };
    const std::size_t kept = std::min(reach.limit, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(), order);
    found.resize(kept);
}

void PlayerTable::renderNear(const Point& centre, const Reach& reach, const PlayerEntry* pFirst,
                             std::string& out, std::vector<Found>& found)
{
    findNear(centre, reach, pFirst, found);
    renderFound(found, out);
}

void PlayerTable::renderFound(const std::vector<Found>& found, std::string& out) const
{
    std::size_t bytes = 4;
    for (const Found& player : found)
    {
        // The texts lie all over the heap: ask for them all before the first is copied.
        for (Poco::UInt32 line = 0; line < player.pEntry->textSize; line += 64)
            __builtin_prefetch(player.pEntry->pText + line);
        bytes += player.pEntry->textSize + 2;
    }
    out.clear();
    out.reserve(bytes);
    out += "[\n";
    bool first = true;
    for (const Found& player : found)
    {
        if (!first)
            out += ",\n";
        first = false;
        out.append(player.pEntry->pText, player.pEntry->textSize);
    }
    out += "\n]";
    _nearSizeHint.store(out.size(), std::memory_order_relaxed);
}

Poco::JSON::Array playersToJson(const PlayerTable& players)
{
    Poco::JSON::Array array;
    for (const auto& [name, record] : players.players())
    {
        Poco::JSON::Object object;
        object.set("PlayerName", name);
        object.set("X", record.x);
        object.set("Y", record.y);
        object.set("Z", record.z);
        array.add(object);
    }
    return array;
}
