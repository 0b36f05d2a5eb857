#include "PlayerTable.h"

#include "Report.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <algorithm>
#include <sstream>
#include <vector>

void PlayerTable::store(Report&& report, PlayerClock::time_point now)
{
    PlayerRecord& record = _players.try_emplace(std::move(report.name)).first->second;
    record.x = report.x;
    record.y = report.y;
    record.z = report.z;
    record.lastUpdate = now;
    _textBytes += report.text.size();
    _textBytes -= record.text.size();
    // Swap rather than copy: the old text is freed with the report, after the lock is gone.
    record.text.swap(report.text);
    _oldestBound = std::min(_oldestBound, now);
}

void PlayerTable::removeStalePlayers(PlayerClock::time_point now)
{
    const PlayerClock::time_point limit = now - STALE_AFTER;
    if (_oldestBound >= limit)
        return;
    std::vector<std::string> stale;
    PlayerClock::time_point oldest = PlayerClock::time_point::max();
    for (const auto& [name, record] : _players)
    {
        if (record.lastUpdate < limit)
            stale.push_back(name);
        else
            oldest = std::min(oldest, record.lastUpdate);
    }
    for (const std::string& name : stale)
        erase(_players.find(name));
    _oldestBound = oldest;
}

void PlayerTable::erase(Map::iterator it)
{
    _textBytes -= it->second.text.size();
    _players.erase(it);
}

void PlayerTable::render(std::string& out) const
{
    out.clear();
    out.reserve(_textBytes + 2 * _players.size() + 4);
    out += "[\n";
    bool first = true;
    for (const auto& entry : _players)
    {
        if (!first)
            out += ",\n";
        first = false;
        out += entry.second.text;
    }
    out += "\n]";
    _answerSizeHint.store(out.size(), std::memory_order_relaxed);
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

std::string renderPlayer(const std::string& name, Poco::UInt32 x, Poco::UInt32 y, Poco::UInt32 z)
{
    std::ostringstream out;
    out << "    {\n        \"PlayerName\": ";
    Poco::JSON::Stringifier::formatString(name, out);
    out << ",\n        \"X\": " << x << ",\n        \"Y\": " << y << ",\n        \"Z\": " << z << "\n    }";
    return out.str();
}
