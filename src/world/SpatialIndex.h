#pragma once

#include "Near.h"
#include "PlayerRecord.h"

#include <algorithm>
#include <vector>

// Where the players are: an octree over the whole 32-bit cube whose leaves hold a few
// players each. A leaf that grows past SPLIT_AT splits in eight; a branch whose players
// fall to MERGE_AT becomes a leaf again. It follows any spread of players and any
// radius from 0 to 2^32 - 1 without a cell size to tune, a search costs about the
// leaves the radius touches plus the tree's depth (at most 32), and every branch
// knows how many players it holds, which the map's counts per area read directly.
// Not locked: the table's owner holds its lock.
class SpatialIndex
{
public:
    static constexpr std::size_t SPLIT_AT = 24;
    static constexpr std::size_t MERGE_AT = 8;

    // A player's place as a leaf holds it: copies of its position and of where its
    // answer text lies, so a search and its answer read leaves and texts, not records.
    struct Entry
    {
        Point at;
        Poco::UInt32 textSize = 0;
        const char* pText = nullptr;
        PlayerEntry* pPlayer = nullptr;
    };

    SpatialIndex();

    // The player's record holds its position; its cell and slot are set here.
    // Both all or nothing: std::bad_alloc leaves the index as it was.
    void insert(PlayerEntry* pPlayer);
    // Moves a known player to a new position, written into its record here.
    void move(PlayerEntry* pPlayer, const Point& to);
    void remove(PlayerEntry* pPlayer);
    // The player's answer text has changed; its leaf learns where it now lies.
    void retext(const PlayerEntry* pPlayer);

    std::size_t size() const { return _nodes[ROOT].count; }
    std::size_t nodes() const { return _nodes.size() - _freeBlocks.size() * 8; }

    // A player within reach of a point, and its squared distance from it.
    struct Hit
    {
        Hit() {} // left unset: collectWithin sizes its buffer before writing into it
        Hit(DistanceSquared distance_, const Entry* pEntry_) : distance(distance_), pEntry(pEntry_) {}
        DistanceSquared distance;
        const Entry* pEntry;
    };

    // Calls visit(entry, squared distance) for every player within radius of centre.
    template <typename Visit> void forWithin(const Point& centre, Poco::UInt32 radius, Visit&& visit) const;
    // Appends every player within radius of centre to hits, in no particular order. The
    // answer's search: a leaf's players are tested without a branch per player.
    void collectWithin(const Point& centre, Poco::UInt32 radius, std::vector<Hit>& hits) const;
    // The same, but gives up once more than most are found, and says whether it kept
    // within most: a question about a large part of the world costs no more than that.
    bool collectWithin(const Point& centre, Poco::UInt32 radius, std::vector<Hit>& hits,
                       std::size_t most) const;
    // Calls visit(entry) for every player in the box.
    template <typename Visit> void forInBox(const Box& box, Visit&& visit) const;
    // Calls leaf(entry) for a player alone and branch(node's box, count) for a whole
    // branch inside the box that whole(box) accepts, as the map's counts want it.
    template <typename Whole, typename Leaf, typename Branch>
    void forCounts(const Box& box, Whole&& whole, Leaf&& leaf, Branch&& branch) const;

private:
    static constexpr Poco::UInt32 NONE = 0xFFFFFFFFu;
    static constexpr Poco::UInt32 ROOT = 0;

    struct Node
    {
        Point low;
        Poco::UInt8 level = 32; // a side of 2^level
        Poco::UInt32 parent = NONE;
        Poco::UInt32 count = 0;       // players in the branch
        Poco::UInt32 children = NONE; // the first of eight, or NONE for a leaf
        std::vector<Entry> entries;   // a leaf's players
    };

    static Poco::UInt64 high(Poco::UInt32 low, Poco::UInt8 level)
    {
        return Poco::UInt64(low) + (Poco::UInt64(1) << level) - 1;
    }
    static bool contains(const Node& node, const Point& at);
    static unsigned childOf(const Node& node, const Point& at);
    // The distance along one axis from a value to the node's cube; 0 inside it.
    static Poco::UInt64 gap(Poco::UInt32 low, unsigned level, Poco::UInt32 value)
    {
        if (value < low)
            return Poco::UInt64(low) - value;
        const Poco::UInt64 top = Poco::UInt64(low) + (Poco::UInt64(1) << level) - 1;
        return value > top ? value - top : 0;
    }
    // Asks for what a search reads next in a node: a leaf's players or a branch's
    // children. They lie apart in memory; asked for as they are found, their loads
    // overlap instead of waiting one after the other.
    void prefetch(const Node& node) const
    {
        const char* pFirst = node.children == NONE ? reinterpret_cast<const char*>(node.entries.data())
                                                   : reinterpret_cast<const char*>(&_nodes[node.children]);
        const std::size_t bytes =
            node.children == NONE ? node.entries.size() * sizeof(Entry) : 8 * sizeof(Node);
        for (std::size_t offset = 0; offset < bytes; offset += 64)
            __builtin_prefetch(pFirst + offset);
    }
    static bool meets(const Node& node, const Box& box);
    static bool inside(const Node& node, const Box& box);
    static bool inBox(const Point& at, const Box& box);

    // The smallest branch that holds the whole cube around centre: players gathered in a
    // corner of the range sit under a long chain of branches with one child each.
    Poco::UInt32 start(const Point& centre, Poco::UInt32 radius) const;
    // Whether a branch of more than most players lies wholly within radius of centre: a
    // search that gives up past most then gives up without reading a leaf. Only branches
    // of more than most are looked at, a few at the top of the tree.
    bool wholeBranchPast(const Point& centre, Poco::UInt32 radius, std::size_t most) const;
    // Calls leaf(entries) for every leaf whose cube meets the ball of radius around centre,
    // until leaf says false.
    template <typename Leaf>
    void forLeavesWithin(const Point& centre, Poco::UInt32 radius, Leaf&& leaf) const;
    void place(Poco::UInt32 leaf, const Entry& entry);
    // Takes the player in that slot out of the leaf, its counts left to the caller.
    void takeOut(Poco::UInt32 leaf, Poco::UInt32 slot);
    // One player fewer in the counts from leaf up to, not including, until; gives the
    // highest branch left with few enough players to fold, or NONE.
    Poco::UInt32 uncount(Poco::UInt32 leaf, Poco::UInt32 until);
    void splitIfFull(Poco::UInt32 leaf);
    // Both all or nothing when memory runs out: every allocation comes before the first
    // change. split throws std::bad_alloc; collapse leaves the branch as it was.
    void split(Poco::UInt32 leaf);
    void collapse(Poco::UInt32 branch);
    void gather(Poco::UInt32 node, std::vector<Entry>& into);
    Poco::UInt32 allocateBlock();

    std::vector<Node> _nodes;
    std::vector<Poco::UInt32> _freeBlocks;
};

template <typename Leaf>
void SpatialIndex::forLeavesWithin(const Point& centre, Poco::UInt32 radius, Leaf&& leaf) const
{
    const Poco::UInt64 limit = Poco::UInt64(radius) * radius;
    const bool small = radius < (Poco::UInt32(1) << 31);
    // Whether the cube of side 2^level at low comes within radius of centre; per axis
    // first, as most cubes a search passes are out of reach along one of them.
    const auto meets = [&](const Point& low, unsigned level)
    {
        const Poco::UInt64 gapX = gap(low.x, level, centre.x);
        const Poco::UInt64 gapY = gap(low.y, level, centre.y);
        const Poco::UInt64 gapZ = gap(low.z, level, centre.z);
        if (gapX > radius || gapY > radius || gapZ > radius)
            return false;
        // Three squares of gaps below 2^31 sum within 64 bits.
        if (small)
            return gapX * gapX + gapY * gapY + gapZ * gapZ <= limit;
        return DistanceSquared(gapX * gapX) + DistanceSquared(gapY * gapY) + DistanceSquared(gapZ * gapZ) <=
               DistanceSquared(limit);
    };
    Poco::UInt32 stack[8 * 33];
    std::size_t depth = 0;
    const Poco::UInt32 first = start(centre, radius);
    if (meets(_nodes[first].low, _nodes[first].level))
    {
        prefetch(_nodes[first]);
        stack[depth++] = first;
    }
    while (depth > 0)
    {
        const Node& node = _nodes[stack[--depth]];
        if (node.children == NONE)
        {
            if (!leaf(node.entries))
                return;
            continue;
        }
        // A child's cube follows from its parent's: only those in reach are visited.
        const unsigned level = node.level - 1u;
        for (unsigned i = 0; i < 8; ++i)
        {
            const Point low{node.low.x | ((i & 1u) << level), node.low.y | (((i >> 1) & 1u) << level),
                            node.low.z | (((i >> 2) & 1u) << level)};
            const Node& child = _nodes[node.children + i];
            if (child.count > 0 && meets(low, level))
            {
                prefetch(child);
                stack[depth++] = node.children + i;
            }
        }
    }
}

template <typename Visit>
void SpatialIndex::forWithin(const Point& centre, Poco::UInt32 radius, Visit&& visit) const
{
    const DistanceSquared limit = DistanceSquared(Poco::UInt64(radius) * radius);
    forLeavesWithin(centre, radius,
                    [&](const std::vector<Entry>& entries)
                    {
                        for (const Entry& entry : entries)
                        {
                            if (axisGap(entry.at.x, centre.x) > radius ||
                                axisGap(entry.at.y, centre.y) > radius ||
                                axisGap(entry.at.z, centre.z) > radius)
                                continue;
                            const DistanceSquared distance = distanceSquared(entry.at, centre);
                            if (distance <= limit)
                                visit(entry, distance);
                        }
                        return true;
                    });
}

template <typename Visit> void SpatialIndex::forInBox(const Box& box, Visit&& visit) const
{
    forCounts(
        box, [](const Box&) { return false; }, visit, [](const Box&, std::size_t) {});
}

template <typename Whole, typename Leaf, typename Branch>
void SpatialIndex::forCounts(const Box& box, Whole&& whole, Leaf&& leaf, Branch&& branch) const
{
    Poco::UInt32 stack[8 * 33];
    std::size_t depth = 0;
    stack[depth++] = ROOT;
    while (depth > 0)
    {
        const Node& node = _nodes[stack[--depth]];
        if (node.count == 0 || !meets(node, box))
            continue;
        if (node.children != NONE && inside(node, box))
        {
            // Saturates at the top of the range: a box's bounds are included.
            const auto top = [&](Poco::UInt32 low)
            { return static_cast<Poco::UInt32>(std::min<Poco::UInt64>(high(low, node.level), 0xFFFFFFFFu)); };
            const Box cube{node.low, {top(node.low.x), top(node.low.y), top(node.low.z)}};
            if (whole(cube))
            {
                branch(cube, node.count);
                continue;
            }
        }
        if (node.children == NONE)
        {
            for (const Entry& entry : node.entries)
            {
                if (inBox(entry.at, box))
                    leaf(entry);
            }
            continue;
        }
        for (Poco::UInt32 child = node.children; child < node.children + 8; ++child)
            stack[depth++] = child;
    }
}
