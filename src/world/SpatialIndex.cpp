#include "SpatialIndex.h"

#include <algorithm>

SpatialIndex::SpatialIndex()
{
    _nodes.emplace_back();
}

bool SpatialIndex::contains(const Node& node, const Point& at)
{
    return at.x >= node.low.x && at.x <= high(node.low.x, node.level) && at.y >= node.low.y &&
           at.y <= high(node.low.y, node.level) && at.z >= node.low.z && at.z <= high(node.low.z, node.level);
}

unsigned SpatialIndex::childOf(const Node& node, const Point& at)
{
    const unsigned bit = node.level - 1u;
    return ((at.x >> bit) & 1u) | (((at.y >> bit) & 1u) << 1) | (((at.z >> bit) & 1u) << 2);
}

bool SpatialIndex::meets(const Node& node, const Box& box)
{
    return box.low.x <= high(node.low.x, node.level) && box.high.x >= node.low.x &&
           box.low.y <= high(node.low.y, node.level) && box.high.y >= node.low.y &&
           box.low.z <= high(node.low.z, node.level) && box.high.z >= node.low.z;
}

bool SpatialIndex::inside(const Node& node, const Box& box)
{
    return box.low.x <= node.low.x && box.high.x >= high(node.low.x, node.level) && box.low.y <= node.low.y &&
           box.high.y >= high(node.low.y, node.level) && box.low.z <= node.low.z &&
           box.high.z >= high(node.low.z, node.level);
}

bool SpatialIndex::inBox(const Point& at, const Box& box)
{
    return at.x >= box.low.x && at.x <= box.high.x && at.y >= box.low.y && at.y <= box.high.y &&
           at.z >= box.low.z && at.z <= box.high.z;
}

Poco::UInt32 SpatialIndex::start(const Point& centre, Poco::UInt32 radius) const
{
    const auto low = [radius](Poco::UInt32 value) { return value > radius ? value - radius : 0u; };
    const auto top = [radius](Poco::UInt32 value)
    { return static_cast<Poco::UInt32>(std::min<Poco::UInt64>(Poco::UInt64(value) + radius, 0xFFFFFFFFu)); };
    const Point lowest{low(centre.x), low(centre.y), low(centre.z)};
    const Point highest{top(centre.x), top(centre.y), top(centre.z)};
    Poco::UInt32 node = ROOT;
    while (_nodes[node].children != NONE)
    {
        const unsigned child = childOf(_nodes[node], lowest);
        if (child != childOf(_nodes[node], highest))
            break;
        node = _nodes[node].children + child;
    }
    return node;
}

void SpatialIndex::insert(PlayerEntry* pPlayer)
{
    const PlayerRecord& record = pPlayer->second;
    const Entry entry{{record.x, record.y, record.z},
                      static_cast<Poco::UInt32>(record.text.size()),
                      record.text.data(),
                      pPlayer};
    // Make room first, so that a failed allocation leaves the tree as it was.
    Poco::UInt32 node = ROOT;
    while (_nodes[node].children != NONE)
        node = _nodes[node].children + childOf(_nodes[node], entry.at);
    _nodes[node].entries.reserve(_nodes[node].entries.size() + 1);
    for (Poco::UInt32 up = node; up != NONE; up = _nodes[up].parent)
        ++_nodes[up].count;
    place(node, entry);
    splitIfFull(node);
}

void SpatialIndex::splitIfFull(Poco::UInt32 leaf)
{
    if (_nodes[leaf].entries.size() <= SPLIT_AT || _nodes[leaf].level == 0)
        return;
    try
    {
        split(leaf);
    }
    catch (const std::bad_alloc&)
    {
        // A leaf a little fuller than wanted is still right.
    }
}

void SpatialIndex::place(Poco::UInt32 leaf, const Entry& entry)
{
    std::vector<Entry>& entries = _nodes[leaf].entries;
    entries.push_back(entry);
    entry.pPlayer->second.cell = leaf;
    entry.pPlayer->second.slot = static_cast<Poco::UInt32>(entries.size() - 1);
}

Poco::UInt32 SpatialIndex::allocateBlock()
{
    if (!_freeBlocks.empty())
    {
        const Poco::UInt32 block = _freeBlocks.back();
        _freeBlocks.pop_back();
        return block;
    }
    // Room for every block to come back, so that giving one back never allocates.
    _freeBlocks.reserve(_nodes.size() / 8 + 1);
    const Poco::UInt32 block = static_cast<Poco::UInt32>(_nodes.size());
    _nodes.resize(_nodes.size() + 8);
    return block;
}

void SpatialIndex::split(Poco::UInt32 leaf)
{
    const Poco::UInt32 block = allocateBlock(); // may move every node
    const Node parent = {
        _nodes[leaf].low, _nodes[leaf].level, _nodes[leaf].parent, _nodes[leaf].count, block, {}};
    const Poco::UInt8 level = static_cast<Poco::UInt8>(parent.level - 1);
    std::size_t counts[8] = {};
    for (const Entry& entry : _nodes[leaf].entries)
        ++counts[childOf(parent, entry.at)];
    try
    {
        for (unsigned i = 0; i < 8; ++i)
        {
            Node& child = _nodes[block + i];
            child.level = level;
            child.parent = leaf;
            child.count = 0;
            child.children = NONE;
            child.entries.clear();
            child.entries.reserve(counts[i]);
            child.low = {parent.low.x | ((i & 1u) << level), parent.low.y | (((i >> 1) & 1u) << level),
                         parent.low.z | (((i >> 2) & 1u) << level)};
        }
    }
    catch (const std::bad_alloc&)
    {
        for (unsigned i = 0; i < 8; ++i)
            std::vector<Entry>().swap(_nodes[block + i].entries);
        _freeBlocks.push_back(block);
        throw;
    }
    // Nothing allocates from here on.
    std::vector<Entry> entries;
    entries.swap(_nodes[leaf].entries);
    _nodes[leaf].children = block;
    for (const Entry& entry : entries)
    {
        const Poco::UInt32 child = block + childOf(parent, entry.at);
        ++_nodes[child].count;
        place(child, entry);
    }
    // All of them may have gone the same way.
    for (Poco::UInt32 child = block; child < block + 8; ++child)
    {
        if (_nodes[child].entries.size() > SPLIT_AT && level > 0)
            split(child);
    }
}

void SpatialIndex::move(PlayerEntry* pPlayer, const Point& to)
{
    PlayerRecord& record = pPlayer->second;
    const Poco::UInt32 from = record.cell;
    if (contains(_nodes[from], to))
    {
        _nodes[from].entries[record.slot].at = to;
        record.x = to.x;
        record.y = to.y;
        record.z = to.z;
        return;
    }
    // Only the branches below the lowest one that holds both places change: a step across
    // a leaf's side walks a few levels, not the tree's depth twice.
    Poco::UInt32 common = _nodes[from].parent;
    while (!contains(_nodes[common], to))
        common = _nodes[common].parent;
    Poco::UInt32 leaf = common;
    while (_nodes[leaf].children != NONE)
        leaf = _nodes[leaf].children + childOf(_nodes[leaf], to);
    // Make room first, so that a failed allocation leaves the tree as it was.
    _nodes[leaf].entries.reserve(_nodes[leaf].entries.size() + 1);

    Entry entry = _nodes[from].entries[record.slot];
    entry.at = to;
    takeOut(from, record.slot);
    // The highest branch on the old side left with few players becomes a leaf.
    const Poco::UInt32 fold = uncount(from, common);
    for (Poco::UInt32 up = leaf; up != common; up = _nodes[up].parent)
        ++_nodes[up].count;
    record.x = to.x;
    record.y = to.y;
    record.z = to.z;
    place(leaf, entry);
    // The old side and the new lie under different children of the common branch.
    if (fold != NONE)
        collapse(fold);
    splitIfFull(leaf);
}

void SpatialIndex::retext(const PlayerEntry* pPlayer)
{
    const PlayerRecord& record = pPlayer->second;
    Entry& entry = _nodes[record.cell].entries[record.slot];
    entry.pText = record.text.data();
    entry.textSize = static_cast<Poco::UInt32>(record.text.size());
}

void SpatialIndex::takeOut(Poco::UInt32 leaf, Poco::UInt32 slot)
{
    std::vector<Entry>& entries = _nodes[leaf].entries;
    if (slot + 1 != entries.size())
    {
        entries[slot] = entries.back();
        entries[slot].pPlayer->second.slot = slot;
    }
    entries.pop_back();
}

Poco::UInt32 SpatialIndex::uncount(Poco::UInt32 leaf, Poco::UInt32 until)
{
    Poco::UInt32 fold = NONE;
    for (Poco::UInt32 up = leaf; up != until; up = _nodes[up].parent)
    {
        --_nodes[up].count;
        if (_nodes[up].children != NONE && _nodes[up].count <= MERGE_AT)
            fold = up;
    }
    return fold;
}

void SpatialIndex::remove(PlayerEntry* pPlayer)
{
    const Poco::UInt32 leaf = pPlayer->second.cell;
    takeOut(leaf, pPlayer->second.slot);
    // The highest branch left with few players becomes a leaf.
    const Poco::UInt32 fold = uncount(leaf, NONE);
    if (fold != NONE)
        collapse(fold);
}

void SpatialIndex::gather(Poco::UInt32 node, std::vector<Entry>& into)
{
    Node& here = _nodes[node];
    if (here.children == NONE)
    {
        into.insert(into.end(), here.entries.begin(), here.entries.end());
        // Its room stays with the freed block: players that come back split into it again
        // without allocating.
        here.entries.clear();
        return;
    }
    const Poco::UInt32 block = here.children;
    here.children = NONE;
    for (Poco::UInt32 child = block; child < block + 8; ++child)
        gather(child, into);
    _freeBlocks.push_back(block); // within the room allocateBlock keeps
}

void SpatialIndex::collapse(Poco::UInt32 branch)
{
    std::vector<Entry> entries;
    try
    {
        entries.reserve(_nodes[branch].count);
    }
    catch (const std::bad_alloc&)
    {
        // A branch of few players is still right; it folds at a later removal.
        return;
    }
    // Nothing allocates from here on.
    gather(branch, entries);
    _nodes[branch].entries.swap(entries);
    const std::vector<Entry>& placed = _nodes[branch].entries;
    for (std::size_t slot = 0; slot < placed.size(); ++slot)
    {
        placed[slot].pPlayer->second.cell = branch;
        placed[slot].pPlayer->second.slot = static_cast<Poco::UInt32>(slot);
    }
}

namespace
{

Poco::UInt32 gap32(Poco::UInt32 a, Poco::UInt32 b)
{
    return a < b ? b - a : a - b;
}

} // namespace

void SpatialIndex::collectWithin(const Point& centre, Poco::UInt32 radius, std::vector<Hit>& hits) const
{
    collectWithin(centre, radius, hits, std::size_t(-1));
}

bool SpatialIndex::wholeBranchPast(const Point& centre, Poco::UInt32 radius, std::size_t most) const
{
    const DistanceSquared limit = DistanceSquared(Poco::UInt64(radius) * radius);
    // The distance along one axis from a value to the far side of the node's cube.
    const auto farSide = [](Poco::UInt32 low, unsigned level, Poco::UInt32 value)
    {
        const Poco::UInt64 top = high(low, level);
        return std::max<Poco::UInt64>(axisGap(low, value), top > value ? top - value : value - top);
    };
    Poco::UInt32 stack[8 * 33];
    std::size_t depth = 0;
    const Poco::UInt32 first = start(centre, radius);
    if (_nodes[first].count > most)
        stack[depth++] = first;
    while (depth > 0)
    {
        const Node& node = _nodes[stack[--depth]];
        if (gap(node.low.x, node.level, centre.x) > radius ||
            gap(node.low.y, node.level, centre.y) > radius || gap(node.low.z, node.level, centre.z) > radius)
            continue;
        const Poco::UInt64 farX = farSide(node.low.x, node.level, centre.x);
        const Poco::UInt64 farY = farSide(node.low.y, node.level, centre.y);
        const Poco::UInt64 farZ = farSide(node.low.z, node.level, centre.z);
        if (DistanceSquared(farX * farX) + DistanceSquared(farY * farY) + DistanceSquared(farZ * farZ) <=
            limit)
            return true;
        if (node.children == NONE)
            continue;
        for (Poco::UInt32 child = node.children; child < node.children + 8; ++child)
        {
            if (_nodes[child].count > most)
                stack[depth++] = child;
        }
    }
    return false;
}

bool SpatialIndex::collectWithin(const Point& centre, Poco::UInt32 radius, std::vector<Hit>& hits,
                                 std::size_t most) const
{
    // A question about a large part of the world reads no leaf.
    if (wholeBranchPast(centre, radius, most))
        return false;
    if (radius >= (Poco::UInt32(1) << 31))
    {
        // Leaf by leaf, so that the search can stop once past most.
        const DistanceSquared limit = DistanceSquared(Poco::UInt64(radius) * radius);
        forLeavesWithin(centre, radius,
                        [&](const std::vector<Entry>& entries)
                        {
                            for (const Entry& entry : entries)
                            {
                                const DistanceSquared distance = distanceSquared(entry.at, centre);
                                if (distance <= limit)
                                    hits.emplace_back(distance, &entry);
                            }
                            return hits.size() <= most;
                        });
        return hits.size() <= most;
    }
    // Below 2^31 three squares of gaps within reach sum within 64 bits. A player out
    // of reach along an axis may wrap the sum, but is refused by that axis.
    const Poco::UInt64 limit = Poco::UInt64(radius) * radius;
    forLeavesWithin(centre, radius,
                    [&](const std::vector<Entry>& entries)
                    {
                        // Every player is written; only those within reach are kept.
                        std::size_t kept = hits.size();
                        hits.resize(kept + entries.size());
                        Hit* pHits = hits.data();
                        for (const Entry& entry : entries)
                        {
                            const Poco::UInt32 dx = gap32(entry.at.x, centre.x);
                            const Poco::UInt32 dy = gap32(entry.at.y, centre.y);
                            const Poco::UInt32 dz = gap32(entry.at.z, centre.z);
                            const Poco::UInt64 distance =
                                Poco::UInt64(dx) * dx + Poco::UInt64(dy) * dy + Poco::UInt64(dz) * dz;
                            pHits[kept].distance = distance;
                            pHits[kept].pEntry = &entry;
                            kept += (std::max(dx, std::max(dy, dz)) <= radius) & (distance <= limit);
                        }
                        // The answer copies the texts of those kept: asked for now, they
                        // arrive while the search reads the next leaves.
                        for (std::size_t hit = hits.size() - entries.size(); hit < kept; ++hit)
                        {
                            const Entry& entry = *pHits[hit].pEntry;
                            __builtin_prefetch(entry.pText);
                            __builtin_prefetch(entry.pText + entry.textSize - 1);
                        }
                        hits.resize(kept);
                        return kept <= most;
                    });
    return hits.size() <= most;
}
