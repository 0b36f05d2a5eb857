#pragma once

#include <memory>
#include <string>
#include <vector>

// Keeps the answer texts a reader copied references to alive after it let go of the
// world's lock. Texts a report replaces or a forgotten player leaves are parked in the
// current era while a reader may still see them; a reader holds the era it began in,
// and each era holds the next, so a text lives until every reader that began before it
// was replaced is done. Readers drop eras outside the lock, so texts are freed there.
struct ReadEra
{
    ReadEra() = default;
    ReadEra(const ReadEra&) = delete;
    ReadEra& operator=(const ReadEra&) = delete;
    // Later eras go with the last holder of each, through the pointer's own count, which
    // orders every write to an era before its end. A chain is as long as the reads begun
    // while one reader joins outside the lock, so the recursion stays shallow. (A walk that
    // looked at use_count() to go down it read pNext unordered with its last writer.)
    ~ReadEra() = default;

    std::vector<std::string> retired;
    std::shared_ptr<ReadEra> pNext;
};

// What a reader holds while it reads texts outside the lock.
using TextHold = std::shared_ptr<const ReadEra>;
