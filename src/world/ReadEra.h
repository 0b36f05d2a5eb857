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
    // Later eras are let go one after another, not by recursion down a long chain.
    ~ReadEra()
    {
        std::shared_ptr<ReadEra> pLater = std::move(pNext);
        while (pLater && pLater.use_count() == 1)
            pLater = std::move(pLater->pNext);
    }

    std::vector<std::string> retired;
    std::shared_ptr<ReadEra> pNext;
};

// What a reader holds while it reads texts outside the lock.
using TextHold = std::shared_ptr<const ReadEra>;
