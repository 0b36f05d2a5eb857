#pragma once

#include <chrono>
#include <cstddef>

// When freed memory goes back to the system (see returnFreeMemory), asked once a second
// with the most the waiting connections held in that second. A trim walks every free block
// with the allocator's locks held, and pages given back are faulted in again by the next
// large answer: so never while connections hold much, once after they held much and let
// it go, and otherwise now and then.
class TrimRule
{
public:
    struct Bounds
    {
        // Held this much in a second: wait until it is over.
        std::size_t floodBytes = std::size_t(16) * 1024 * 1024;
        // Over: at most half of the flood's peak held for this many seconds in a row.
        int quietSeconds = 3;
        // Otherwise a trim this often, in the first second that held less than floodBytes.
        int everySeconds = 10;
    };

    explicit TrimRule(Bounds bounds) : _bounds(bounds) {}

    // True when memory should go back now.
    bool second(std::size_t peakBytes);

private:
    const Bounds _bounds;
    std::size_t _floodPeak = 0; // the highest second of a flood not yet trimmed after
    int _quiet = 0;             // seconds in a row since it held at most half of that
    int _sinceTrim = 0;
};
