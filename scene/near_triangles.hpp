#pragma once
// Which placed triangles of two instances lie near one another, found without placing every triangle of every
// instance: the build-time finders that look for faces lying on one another (coincident surfaces, crowns of Turbid
// media) look at those only, so their work follows the meshes, the instances and where instances meet.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "scene/build_rounding.hpp"
#include "scene/placed_planes.hpp"
#include "scene/scene_description.hpp"

namespace vexa::placed {

// A box in double; empty until a point is added.
struct Box {
    D3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::infinity()};
    D3 hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()};
    void add(D3 p) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    void add(const Box& b) { add(b.lo), add(b.hi); }
    bool empty() const { return lo.x > hi.x; }
    Box grown(double e) const { return Box{lo - D3{e, e, e}, hi + D3{e, e, e}}; }
    bool meets(const Box& b) const {
        return lo.x <= b.hi.x && b.lo.x <= hi.x && lo.y <= b.hi.y && b.lo.y <= hi.y && lo.z <= b.hi.z && b.lo.z <= hi.z;
    }
};

// The box of each instance's mesh placed in the traced frame (the eight corners of the mesh's vertex box as given;
// empty for an instance of an empty mesh); `magnitudes` (when given) gets the magnitudes of each box's corners,
// which bound those of every vertex within.
std::vector<Box> placed_instance_boxes(const SceneDescription& d, const TracedPlacement& frame,
                                       std::vector<Magnitude>* magnitudes = nullptr);

// What makes two placed triangles near: their boxes within `margin` of one another (the finder's own reach), and
// their planes alike: normals along one line within the tilt their corners' rounding allows, and boxes within the
// gap two such planes may keep where they overlap (corners `eps` off the other's plane beside that tilt). A triangle
// whose plane cannot be told (its tilt past the normal cells' half) is never near as a plane: the finders keep such
// triangles apart (untold_triangles), so its tilt counts up to that limit only. `offset_cell` (when finite): the
// offset cells of the finder, whose span a told plane must keep within (untold_triangles).
struct NearRule {
    double margin = 0.0;
    double eps = 0.0;
    double offset_cell = std::numeric_limits<double>::infinity();
};

// The finders' structures of each mesh (its hierarchy, its triangles by shape), built once and kept between calls
// over the same meshes (a refit's; untold_triangles's also with the same `may_count`); `nullptr` where a call keeps
// none.
struct MeshStructures;
std::shared_ptr<MeshStructures> kept_mesh_structures();
// How many meshes' hierarchies `kept` holds (each costs about 250 bytes a triangle).
size_t mesh_hierarchies_built(const MeshStructures& kept);

// Per instance, the triangles (by number in its mesh, in order) that may be near a triangle of another instance by
// `rule`, for each two instances whose boxes grown by the margin meet (and that `pairs` accepts, when given; two
// instances of one non-negative value of `together`, when given one per instance, never: such a group is one box
// while pairs are gathered, so the pairs within it cost nothing). Boxes
// are the instances' boxes in the traced frame with their corners' magnitudes (placed_instance_boxes); an empty box
// takes no part. Each mesh is looked at once through a hierarchy of its own triangles (boxes and cones of normals,
// in its own frame) that each placement turns and scales as a whole: two crowns that interpenetrate cost the few
// regions where their surfaces run alike. Instances whose transform cannot be inverted have every triangle looked at.
// No pair is listed: an instance of a small mesh looks at the instances meeting it only until each of its triangles
// is near, so a reach spanning many cells (rounded input) costs a few pairs per cell, and the result is the same.
std::vector<std::vector<uint32_t>> near_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                                  const std::vector<Box>& boxes,
                                                  const std::vector<Magnitude>& magnitudes, const NearRule& rule,
                                                  const std::function<bool(size_t, size_t)>& pairs = {},
                                                  MeshStructures* kept = nullptr,
                                                  const std::vector<int32_t>* together = nullptr);

// Per mesh, its triangles that may be near another triangle of the same mesh by `rule` under the placement of any
// instance `looked` at (a flag per instance; magnitudes as above), with every triangle whose plane some such
// placement may leave untold: found once per mesh in its own frame, since an invertible affine placement keeps
// planes planes and overlaps overlaps, the tolerances taken at their bound over the placements. Empty for meshes no
// instance looked at places; every triangle for one placed by a transform that cannot be inverted.
std::vector<std::vector<uint32_t>> own_near_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                                      const std::vector<Magnitude>& magnitudes,
                                                      const std::vector<char>& looked, const NearRule& rule);

// What own_near_triangles bounds its tolerances by, per mesh: the same values give the same triangles.
std::vector<std::vector<double>> own_near_bounds(const SceneDescription& d, const TracedPlacement& frame,
                                                 const std::vector<Magnitude>& magnitudes,
                                                 const std::vector<char>& looked);

// Where each instance looked at holds triangles whose planes its placement leaves untold by `rule` (tilt past the
// normal cells' half, or offsets over too many offset cells): how many, their boxes in the traced frame each while
// there are no more than `few`, and a box holding them all. Found through the meshes' hierarchies, so that an
// instance whose triangles are all told (or all untold) costs a few look-ups: where bounds cannot tell,
// `exact(i, triangles, boxes)` appends per triangle of instance i its box when it is untold, else an empty box. `may_count` (per mesh, per triangle, may be
// empty): 0 where a triangle never counts (no area, left out); for instances flagged in `exact_only` every triangle
// is asked.
struct Untold {
    size_t count = 0;
    std::vector<Box> each;
    Box all;
};
std::vector<Untold> untold_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                     const std::vector<Magnitude>& magnitudes, const std::vector<char>& looked,
                                     const NearRule& rule, const std::vector<std::vector<char>>& may_count,
                                     const std::vector<char>& exact_only, size_t few,
                                     const std::function<void(size_t, const std::vector<uint32_t>&, std::vector<Box>&)>& exact,
                                     MeshStructures* kept = nullptr);

}  // namespace vexa::placed
