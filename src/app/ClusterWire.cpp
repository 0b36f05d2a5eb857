/*
 * Encodes report batches into a little-endian byte string and decodes them again.
 * BatchWriter::begin writes the version, the node and a zero placeholder for the send time; add
 * appends one 26-byte record plus the name for each report; finish writes the send time over the
 * placeholder. begin must therefore come before add and finish. readBatch walks the records and
 * checks each length before reading it: a record cut short fails the whole batch, while a report
 * whose name is too long is only skipped and counted.
 */
#include "ClusterWire.h"

#include <algorithm>
#include <chrono>

namespace
{

constexpr unsigned char VERSION = 1;
// 17 bytes: a version byte, the u64 node and the i64 send time, which starts at byte 9 (SENT_AT).
constexpr std::size_t HEADER = 1 + 8 + 8;
constexpr std::size_t SENT_AT = 1 + 8;
// The bytes of a record before its name: age at offset 0, stamp at 4, x at 12, y at 16, z at 20
// and name length at 24, the offsets readBatch uses.
constexpr std::size_t FIXED = 4 + 8 + 4 + 4 + 4 + 2;

// Lowest byte first, and bits above 8 * bytes are dropped, so put(out, 0x1234, 2) appends 0x34
// then 0x12.
void put(std::string& out, Poco::UInt64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

Poco::UInt64 get(const char* at, int bytes)
{
    Poco::UInt64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= Poco::UInt64(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

} // namespace

Poco::Int64 wallNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void BatchWriter::begin(Poco::UInt64 node)
{
    _bytes.clear();
    _reports = 0;
    _bytes.push_back(static_cast<char>(VERSION));
    put(_bytes, node, 8);
    // Placeholder for the send time, which finish overwrites in place.
    put(_bytes, 0, 8);
}

void BatchWriter::add(const SharedReport& report, PlayerClock::time_point now)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - report.accepted).count();
    // A negative age (accepted after now) becomes 0, and one past 2^32 - 1 microseconds saturates
    // instead of wrapping in its 4 bytes.
    const Poco::UInt64 age = static_cast<Poco::UInt64>(std::clamp<long long>(micros, 0, 0xFFFFFFFFll));
    // Names are capped far below this when reports are accepted.
    const std::size_t nameBytes = std::min<std::size_t>(report.name.size(), 0xFFFF);
    put(_bytes, age, 4);
    put(_bytes, static_cast<Poco::UInt64>(report.stamp.at), 8);
    put(_bytes, report.x, 4);
    put(_bytes, report.y, 4);
    put(_bytes, report.z, 4);
    put(_bytes, nameBytes, 2);
    _bytes.append(report.name, 0, nameBytes);
    ++_reports;
}

const std::string& BatchWriter::finish(Poco::Int64 sentAt)
{
    // Needs a prior begin: bytes 9 to 16 must already exist.
    for (int i = 0; i < 8; ++i)
        _bytes[SENT_AT + i] = static_cast<char>((static_cast<Poco::UInt64>(sentAt) >> (8 * i)) & 0xFF);
    return _bytes;
}

bool readBatch(const char* data, std::size_t size, std::size_t maxNameBytes, ReceivedBatch& batch)
{
    // Reset before any check, so reports from an earlier call never survive a refused batch.
    batch.reports.clear();
    batch.oldest = PlayerClock::duration::zero();
    batch.refused = 0;
    if (size < HEADER || static_cast<unsigned char>(data[0]) != VERSION)
        return false;
    batch.node = get(data + 1, 8);
    batch.sentAt = static_cast<Poco::Int64>(get(data + SENT_AT, 8));
    std::size_t at = HEADER;
    while (at < size)
    {
        if (size - at < FIXED)
            return false;
        const char* p = data + at;
        const std::size_t nameBytes = get(p + 24, 2);
        // size - at >= FIXED is known here, so this subtraction cannot wrap, and it avoids
        // computing at + FIXED + nameBytes.
        if (size - at - FIXED < nameBytes)
            return false;
        const PlayerClock::duration age = std::chrono::microseconds(get(p, 4));
        // Taken before the name checks, so refused reports still count toward oldest.
        batch.oldest = std::max(batch.oldest, age);
        // Advances before the name checks so that each continue still moves past the record.
        at += FIXED + nameBytes;
        if (nameBytes > maxNameBytes)
        {
            ++batch.refused;
            continue;
        }
        RemoteReport remote;
        remote.report =
            makeReport(std::string(p + FIXED, nameBytes), static_cast<Poco::UInt32>(get(p + 12, 4)),
                       static_cast<Poco::UInt32>(get(p + 16, 4)), static_cast<Poco::UInt32>(get(p + 20, 4)));
        // Escapes only lengthen a name: the written form is what the cap counts.
        if (writtenName(remote.report.text).size() > maxNameBytes)
        {
            ++batch.refused;
            continue;
        }
        remote.stamp = {static_cast<Poco::Int64>(get(p + 4, 8)), batch.node};
        remote.age = age;
        batch.reports.push_back(std::move(remote));
    }
    return true;
}

bool asksForTls(const std::vector<std::string>& urls)
{
    for (const std::string& url : urls)
    {
        if (url.compare(0, 6, "tls://") == 0)
            return true;
    }
    return false;
}
