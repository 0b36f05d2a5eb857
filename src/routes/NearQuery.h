#pragma once

#include "Query.h"
#include "world/Near.h"
#include "world/World.h"

#include <optional>
#include <stdexcept>
#include <string>

// The query of a request URI: what a report or a look asks about the players near a point.
// Parameters it does not know are ignored, as they always were.
//
//   near=R        whole coordinate units, 0 to 4294967295
//   limit=K       with near: at most K players, 1 to the table's cap
//   x=, y=, z=    the point, for the routes that only look
//   box=x0,y0,z0,x1,y1,z1, most=M, plane=xy|xz|yz, grid=G   the map's large-world view

// What a report's query asks: near and limit. Nothing without near.
std::optional<Reach> reportNear(const std::string& uri, std::size_t maxLimit);

// What a look asks: near and limit around x, y, z. Nothing without near.
std::optional<ReachFrom> lookNear(const std::string& uri, std::size_t maxLimit);

// What the map's data route asks.
World::MapQuery mapQuery(const std::string& uri, std::size_t maxLimit);
