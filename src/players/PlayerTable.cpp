/*
 * Keeps one record per player name with coordinates, last update time and ready-made JSON text,
 * and turns the records into JSON, either as a Poco array or by joining the stored texts.
 * storeReport creates or overwrites a record, and removeStalePlayers drops those not updated
 * within STALE_AFTER.
 */
#include "PlayerTable.h"

#include "Report.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <sstream>
#include <vector>

void storeReport(Players& players, Report&& report, PlayerClock::time_point now)
{
    // try_emplace moves the name only when it inserts, so an existing player's record is reused.
    PlayerRecord& record = players.try_emplace(std::move(report.name)).first->second;
    record.x = report.x;
    record.y = report.y;
    record.z = report.z;
    record.lastUpdate = now;
    // Swap rather than copy: the old text is freed with the report, after the lock is gone.
    record.text.swap(report.text);
}

void removeStalePlayers(Players& players, PlayerClock::time_point now)
{
    std::vector<std::string> stale;
    // Names are gathered first because erasing inside the range-for would invalidate the iterator
    // it stands on.
    for (const auto& [name, record] : players)
    {
        if (record.lastUpdate + STALE_AFTER < now)
            stale.push_back(name);
    }
    for (const std::string& name : stale)
        players.erase(name);
}

Poco::JSON::Array playersToJson(const Players& players)
{
    Poco::JSON::Array array;
    for (const auto& [name, record] : players)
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

void renderPlayers(const Players& players, std::string& out)
{
    // The 4 covers "[\n" and "\n]", and each text adds 2 for a separator: two 50-byte texts
    // reserve 108 for the 106 written. No players gives "[\n\n]".
    std::size_t size = 4;
    for (const auto& entry : players)
        size += entry.second.text.size() + 2;
    out.clear();
    out.reserve(size);
    out += "[\n";
    bool first = true;
    for (const auto& entry : players)
    {
        if (!first)
            out += ",\n";
        first = false;
        out += entry.second.text;
    }
    out += "\n]";
}
