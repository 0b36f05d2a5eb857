#pragma once

#include <atomic>
#include <cstddef>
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
    // while one reader joins outside the lock, so the recursion stays shallow.
    ~ReadEra() = default;

    std::vector<std::string> retired;
    std::shared_ptr<ReadEra> pNext;
};

// What a reader holds while it reads texts outside the lock: its era, and its place in the
// count of readers, which the table reads to free a replaced text at once when there are
// none. Letting go lowers the count with release order, after the reader's last look at a
// text, and the table reads it with acquire order before it frees one.
class TextHold
{
public:
    TextHold() = default;
    // Taken under the world's lock, where the count is raised.
    TextHold(std::shared_ptr<const ReadEra> pEra, std::atomic<std::size_t>& readers)
        : _pEra(std::move(pEra)), _pReaders(&readers)
    {
        _pReaders->fetch_add(1, std::memory_order_relaxed);
    }
    TextHold(TextHold&& other) noexcept : _pEra(std::move(other._pEra)), _pReaders(other._pReaders)
    {
        other._pReaders = nullptr;
    }
    TextHold& operator=(TextHold&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            _pEra = std::move(other._pEra);
            _pReaders = other._pReaders;
            other._pReaders = nullptr;
        }
        return *this;
    }
    TextHold(const TextHold&) = delete;
    TextHold& operator=(const TextHold&) = delete;
    ~TextHold() { reset(); }

    void reset()
    {
        if (_pReaders)
            _pReaders->fetch_sub(1, std::memory_order_release);
        _pReaders = nullptr;
        _pEra.reset();
    }

    explicit operator bool() const { return _pEra != nullptr; }
    const ReadEra* operator->() const { return _pEra.get(); }
    const std::shared_ptr<const ReadEra>& era() const { return _pEra; }

private:
    std::shared_ptr<const ReadEra> _pEra;
    std::atomic<std::size_t>* _pReaders = nullptr;
};
