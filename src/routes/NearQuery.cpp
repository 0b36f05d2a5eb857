/*
 * Parses the near, limit, point, box and map-view parameters of a request URI into query values.
 * Any bad or inconsistent parameter throws BadQuery with a message naming it. Every number goes
 * through whole, which takes plain decimal digits only. reportNear reads near and limit, lookNear
 * adds a required point, and mapQuery adds box, most, plane and grid on top of lookNear.
 */
#include "NearQuery.h"

#include <limits>

namespace
{

// A whole decimal number from low to high, digits only.
std::optional<Poco::UInt64> whole(const std::string& text, Poco::UInt64 low, Poco::UInt64 high)
{
    // Signs, spaces and empty text are refused, while leading zeros are accepted, so "007" gives
    // 7. The loop stops at the first digit that takes the value past high.
    if (text.empty())
        return std::nullopt;
    Poco::UInt64 value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<Poco::UInt64>(c - '0');
        if (value > high)
            return std::nullopt;
    }
    if (value < low)
        return std::nullopt;
    return value;
}

constexpr Poco::UInt64 MAX_COORDINATE = 0xFFFFFFFFu;

// A missing parameter and a bad one get different wording ("missing, it needs" versus "not"), both
// followed by the range.
Poco::UInt64 number(const std::string& uri, const std::string& name, Poco::UInt64 low, Poco::UInt64 high)
{
    const std::optional<std::string> text = queryParameter(uri, name);
    const std::optional<Poco::UInt64> value = text ? whole(*text, low, high) : std::nullopt;
    if (!value)
        throw BadQuery("Invalid \"" + name + "\": " + (text ? "not" : "missing, it needs") +
                       " a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return *value;
}

// limit alone is refused rather than ignored. near=0 is accepted, and limit stays unset when it is
// not given.
std::optional<Reach> reach(const std::string& uri, std::size_t maxLimit)
{
    if (!queryParameter(uri, "near"))
    {
        if (queryParameter(uri, "limit"))
            throw BadQuery("Invalid \"limit\": it needs \"near\"");
        return std::nullopt;
    }
    Reach reach;
    reach.radius = static_cast<Poco::UInt32>(number(uri, "near", 0, MAX_COORDINATE));
    if (queryParameter(uri, "limit"))
        reach.limit = static_cast<std::size_t>(number(uri, "limit", 1, maxLimit));
    return reach;
}

std::optional<Box> box(const std::string& uri)
{
    const std::optional<std::string> text = queryParameter(uri, "box");
    if (!text)
        return std::nullopt;
    Poco::UInt32 bounds[6];
    std::size_t from = 0;
    for (std::size_t i = 0; i < 6; ++i)
    {
        // The first five numbers end at a comma, the sixth at the end of the text, and a missing
        // comma gives npos and so a refusal. "1,2,3,4,5,6" gives 1 to 6, while "1,2,,4,5,6" fails
        // on its empty piece.
        const std::size_t comma = i < 5 ? text->find(',', from) : text->size();
        const std::optional<Poco::UInt64> value =
            comma == std::string::npos ? std::nullopt
                                       : whole(text->substr(from, comma - from), 0, MAX_COORDINATE);
        if (!value || (i == 5 && text->find(',', from) != std::string::npos))
            throw BadQuery("Invalid \"box\": not six whole numbers x0,y0,z0,x1,y1,z1 from 0 to 4294967295");
        bounds[i] = static_cast<Poco::UInt32>(*value);
        from = comma + 1;
    }
    const Box result{{bounds[0], bounds[1], bounds[2]}, {bounds[3], bounds[4], bounds[5]}};
    // Equal bounds are allowed, so a box can be a single point.
    if (result.low.x > result.high.x || result.low.y > result.high.y || result.low.z > result.high.z)
        throw BadQuery("Invalid \"box\": a low bound above its high bound");
    return result;
}

} // namespace

std::optional<Reach> reportNear(const std::string& uri, std::size_t maxLimit)
{
    return reach(uri, maxLimit);
}

std::optional<ReachFrom> lookNear(const std::string& uri, std::size_t maxLimit)
{
    const std::optional<Reach> radius = reach(uri, maxLimit);
    if (!radius)
    {
        // Without near, any of x, y or z is refused; with near, number requires all three.
        for (const char* axis : {"x", "y", "z"})
        {
            if (queryParameter(uri, axis))
                throw BadQuery(std::string("Invalid \"") + axis + "\": it needs \"near\"");
        }
        return std::nullopt;
    }
    ReachFrom point;
    point.reach = *radius;
    point.centre.x = static_cast<Poco::UInt32>(number(uri, "x", 0, MAX_COORDINATE));
    point.centre.y = static_cast<Poco::UInt32>(number(uri, "y", 0, MAX_COORDINATE));
    point.centre.z = static_cast<Poco::UInt32>(number(uri, "z", 0, MAX_COORDINATE));
    return point;
}

World::MapQuery mapQuery(const std::string& uri, std::size_t maxLimit)
{
    World::MapQuery query;
    query.reach = lookNear(uri, maxLimit);
    query.box = box(uri);
    // near and box are exclusive. Both are parsed first, so a bad value in either is reported
    // before this check.
    if (query.reach && query.box)
        throw BadQuery("Invalid \"box\": not together with \"near\"");
    if (queryParameter(uri, "most"))
        query.most = static_cast<std::size_t>(number(uri, "most", 1, maxLimit));
    if (const std::optional<std::string> plane = queryParameter(uri, "plane"))
    {
        if (*plane == "xy" || *plane == "xz" || *plane == "yz")
        {
            // Each letter becomes an axis index counted from 'x': "xz" gives axisA 0 and axisB 2.
            query.axisA = static_cast<unsigned>((*plane)[0] - 'x');
            query.axisB = static_cast<unsigned>((*plane)[1] - 'x');
        }
        else
        {
            throw BadQuery("Invalid \"plane\": not xy, xz or yz");
        }
    }
    if (queryParameter(uri, "grid"))
        query.grid = static_cast<unsigned>(number(uri, "grid", 1, 256));
    return query;
}
