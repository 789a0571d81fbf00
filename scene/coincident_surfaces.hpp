#pragma once
// Which instances hold triangles that may coincide with another placed triangle: only those can meet a ray at
// exactly the distance of another surface, so only their geometries need the tie rule between coincident
// surfaces weighed on their candidate hits.
#include <vector>

#include "scene/scene_description.hpp"

namespace vexa {

// One flag per instance: 1 when a triangle of the instance, placed by its transform, may lie in the plane of
// another placed triangle (of another instance or of its own: a duplicate, or the other face of a double-sided
// leaf) within float rounding at the scene's coordinates, overlapping it with positive area. Triangles that only
// share an edge or a corner do not count. Conservative: a triangle whose plane cannot be told at that precision
// (tiny or sliver) flags its instance and every instance its box meets. Zero-area triangles never count.
std::vector<char> coincident_instances(const SceneDescription& d);

}  // namespace vexa
