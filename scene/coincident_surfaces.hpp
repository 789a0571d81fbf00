#pragma once
// Which instances hold triangles that may coincide with another placed triangle: only those can meet a ray at
// exactly the distance of another surface, so only their geometries need the tie rule between coincident
// surfaces weighed on their candidate hits.
#include <cstddef>
#include <memory>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/near_triangles.hpp"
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
    size_t pair_tests = 0;       // exact tests of two triangles, counted in every cell the two share
    size_t repeated_pairs = 0;   // of those, pairs met again in a later cell they share: tested in their first only
    size_t boxes_met = 0;        // of the pair tests, those whose boxes in the plane meet
    size_t unsure = 0;           // triangles whose instances were flagged untested, past the budget
    size_t untold = 0;           // triangles whose plane cannot be told (tiny or sliver): flagged with their boxes
};
// `left_out` (per mesh, per triangle; scene/shared_medium_faces.hpp) and, for merged cells, their patterns
// (`merged`, scene/merged_instances.hpp): faces not traced, which meet no ray.
std::vector<char> coincident_instances(const SceneDescription& d, CoincidenceStats* stats = nullptr,
                                       const std::vector<std::vector<char>>* left_out = nullptr,
                                       const MergedInstances* merged = nullptr);
// The same, with each pair of triangles given the exact test in every plane cell the two share instead of their
// first only, and every pair of a grid square taken one by one: the reference tests hold coincident_instances to (the
// same flags).
std::vector<char> coincident_instances_every_cell(const SceneDescription& d, CoincidenceStats* stats = nullptr);

// What coincident_instances found, kept per instance so that a refit looks again only at the instances moved and
// those whose boxes meet theirs before or after the move. A lane holds one from its build.
struct CoincidenceKept {
    bool valid = false;  // a run left it resumable: exact (no budget passed), the scene's tolerances as given
    // The scene it was found for.
    std::vector<std::array<double, 12>> transforms;
    std::vector<std::array<float, 12>> given;
    std::vector<int32_t> mesh_of;
    std::vector<std::vector<char>> left_out;
    std::vector<int32_t> pattern, group;
    SceneFrame frame;
    double eps = 0.0, touch = 0.0, offset_cell = 0.0;
    placed::D3 centre{};
    std::vector<placed::Box> boxes;
    std::vector<placed::Magnitude> magnitudes;
    std::vector<uint32_t> sample_instance, sample_prim;
    std::vector<double> sample_error;
    // Instances alike (one mesh, pattern and linear part): their members, each's group and the one looked at.
    std::vector<std::vector<uint32_t>> members;
    std::vector<int32_t> group_of;
    std::vector<uint32_t> rep;  // per group; kNoInstance once its members all left it
    std::vector<int32_t> group_mesh, group_pattern;
    std::vector<std::array<double, 9>> group_linear;
    static constexpr uint32_t kNoInstance = ~uint32_t{0};
    std::vector<char> whole;  // per instance: its own triangles looked at whole where it stands
    std::vector<std::vector<double>> own_bounds;
    std::vector<std::vector<uint32_t>> mesh_some;
    std::vector<std::vector<char>> may_count;
    std::shared_ptr<placed::MeshStructures> structures;  // the meshes' hierarchies and orders
    // Per instance: flagged by its own pairs, by untold triangles of its own, by another instance's pairs; the boxes
    // of its triangles whose plane cannot be told, found with its own pairs (and untold) or with another's.
    std::vector<char> own_flag, untold_flag, early_met, late_flag, late_met;
    std::vector<std::vector<placed::Box>> own_doubt, untold_doubt, late_doubt;
    std::vector<char> flags;
    size_t looked_again = 0;  // instances the last call looked at (every one when it looked at the whole scene)
};
// coincident_instances with what it found kept in `kept`: the whole scene looked at when `kept` is not valid or the
// scene's tolerances (or its instances' count, meshes, patterns, linear parts) changed, else only the instances
// moved since and their neighbours. Equal to coincident_instances either way.
std::vector<char> coincident_instances_kept(const SceneDescription& d, CoincidenceKept& kept,
                                            const std::vector<std::vector<char>>* left_out = nullptr,
                                            const MergedInstances* merged = nullptr,
                                            CoincidenceStats* stats = nullptr);

}  // namespace vexa
