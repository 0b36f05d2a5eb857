/*
 * Counts seconds since the last trim and keeps a flood's peak until a quiet stretch or the
 * interval calls for a trim.
 */
#include "TrimRule.h"

#include <algorithm>

bool TrimRule::second(std::size_t peakBytes)
{
    ++_sinceTrim;
    if (peakBytes >= _bounds.floodBytes)
    {
        _floodPeak = std::max(_floodPeak, peakBytes);
        _quiet = 0;
        return false;
    }
    if (_floodPeak != 0)
        _quiet = peakBytes <= _floodPeak / 2 ? _quiet + 1 : 0;
    if ((_floodPeak != 0 && _quiet >= _bounds.quietSeconds) || _sinceTrim >= _bounds.everySeconds)
    {
        _floodPeak = 0;
        _quiet = 0;
        _sinceTrim = 0;
        return true;
    }
    return false;
}
