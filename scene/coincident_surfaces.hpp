#pragma once
// Which instances hold triangles that may coincide with another placed triangle: only those can meet a ray at
// exactly the distance of another surface, so only their geometries need the tie rule between coincident
// surfaces weighed on their candidate hits.
#include <cstddef>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/scene_description.hpp"

namespace vexa {

// One flag per instance: 1 when a triangle of the instance, placed by its transform, may lie in the plane of
// another placed triangle (of another instance or of its own: a duplicate, or the other face of a double-sided
// leaf) within float rounding at the scene's coordinates, overlapping it with positive area. Triangles that only
// share an edge or a corner do not count. Conservative: a triangle whose plane cannot be told at that precision
// (tiny or sliver) flags its instance and every instance its box meets. Zero-area triangles never count.
// The work bounds itself by the triangles given, whatever their layout: past its budget it flags (never misses).
struct CoincidenceStats {
    size_t plane_entries = 0;    // triangles placed in cells of (normal, offset)
    size_t paired_cells = 0;     // cells of two or more triangles, each spending its own budget of pair tests
    size_t paired_entries = 0;   // the triangles in those
    size_t grid_squares = 0;     // triangles placed in grid squares within those cells
    size_t big = 0;              // triangles over too many squares, tested against their whole cell
    size_t crowded_squares = 0;  // squares of many triangles
    size_t pair_tests = 0;       // exact tests of two triangles
    size_t unsure = 0;           // triangles whose instances were flagged untested, past the budget
    size_t untold = 0;           // triangles whose plane cannot be told (tiny or sliver): flagged with their boxes
};
// `left_out` (per mesh, per triangle; scene/shared_medium_faces.hpp) and, for merged cells, their patterns
// (`merged`, scene/merged_instances.hpp): faces not traced, which meet no ray.
std::vector<char> coincident_instances(const SceneDescription& d, CoincidenceStats* stats = nullptr,
                                       const std::vector<std::vector<char>>* left_out = nullptr,
                                       const MergedInstances* merged = nullptr);

}  // namespace vexa
