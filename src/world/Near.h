#pragma once

#include <Poco/Types.h>
#include <cstddef>

// Squared distances between 32-bit points reach 3 * (2^32 - 1)^2, past 64 bits.
__extension__ typedef unsigned __int128 DistanceSquared;

struct Point
{
    Poco::UInt32 x = 0;
    Poco::UInt32 y = 0;
    Poco::UInt32 z = 0;
};

// What a report asks of its answer: the players within radius of its own position,
// and at most limit of them, the nearest.
struct Reach
{
    Poco::UInt32 radius = 0;
    std::size_t limit = 0; // 0: every player within radius
};

// Players near a given point, for the routes that only look. (Nothing here is named near or
// far: Windows' headers make both words macros.)
struct ReachFrom
{
    Point centre;
    Reach reach;
};

// An axis-aligned box, bounds included.
struct Box
{
    Point low;
    Point high;
};

inline Poco::UInt64 axisGap(Poco::UInt32 a, Poco::UInt32 b)
{
    return a < b ? Poco::UInt64(b) - a : Poco::UInt64(a) - b;
}

// Exact over the whole 32-bit range: each square fits 64 bits, the sum needs more.
inline DistanceSquared distanceSquared(const Point& a, const Point& b)
{
    const Poco::UInt64 dx = axisGap(a.x, b.x);
    const Poco::UInt64 dy = axisGap(a.y, b.y);
    const Poco::UInt64 dz = axisGap(a.z, b.z);
    return DistanceSquared(dx * dx) + DistanceSquared(dy * dy) + DistanceSquared(dz * dz);
}

inline bool within(const Point& a, const Point& b, Poco::UInt32 radius)
{
    return distanceSquared(a, b) <= DistanceSquared(Poco::UInt64(radius) * radius);
}
