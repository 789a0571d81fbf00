#pragma once
// The box of a scene's placed geometry: the referenced vertices of every instance through its transform, tight
// however an instance is turned (never the turned box of its mesh's box) and without placing every vertex. A row
// of an affine map reaches its extremes over a mesh at vertices of the hull of the mesh's projection on the
// coordinates the row reads: one coordinate, that coordinate's least and greatest vertex; two, the hull of the
// projection on that plane (a crown turned about z needs the few vertices of its outline, not its surface); all
// three, the referenced vertices that can be corners of the mesh's hull (those outside the hull of its extremes in
// 26 directions). These vertex sets are found once per mesh and only for the rows that need them.
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "scene/scene_description.hpp"

namespace vexa {

using PlacedBoxD = std::pair<std::array<double, 3>, std::array<double, 3>>;

// The box (min, max), in double, of the referenced vertices of every instance of d: vertex v of mesh m at
// `vertex(m, v)`, instance i placed by the 3 x 4 row-major `transform(i)`. Empty (min above max) when no instance
// has a referenced vertex.
PlacedBoxD placed_referenced_box(const SceneDescription& d,
                                 const std::function<std::array<double, 3>(int32_t, uint32_t)>& vertex,
                                 const std::function<std::array<double, 12>(int32_t)>& transform);

// Whether each vertex of the mesh is a corner of one of its triangles (an index outside the mesh refers to none).
std::vector<char> referenced_vertices(const MeshRecord& m);

}  // namespace vexa
