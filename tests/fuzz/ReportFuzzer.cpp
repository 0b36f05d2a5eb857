// Decodes arbitrary bytes as a report body and, where they are one, stores them in a
// table and renders the answer, which must read exactly as the JSON library writes it.
#include "app/Limits.h"
#include "world/PlayerTable.h"
#include "world/Report.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static PlayerTable table;
    // A clock of its own that moves a second per input, so players also go stale.
    static PlayerClock::time_point now = PlayerClock::now();
    now += std::chrono::seconds(1);

    Report report;
    try
    {
        report = parseReport(std::string(reinterpret_cast<const char*>(data), size), Limits().nameBytes);
    }
    catch (const BadReport&)
    {
        return 0;
    }
    table.store(std::move(report), now);
    table.removeStalePlayers(now);
    std::string answer;
    table.render(answer);
    std::ostringstream expected;
    playersToJson(table).stringify(expected, 4);
    if (answer != expected.str())
        std::abort();
    return 0;
}
