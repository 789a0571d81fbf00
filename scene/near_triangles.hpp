#pragma once
// Which placed triangles of two instances lie near one another, found without placing every triangle of every
// instance: the build-time finders that look for faces lying on one another (coincident surfaces, crowns of Turbid
// media) look at those only, so their work follows the meshes, the instances and where instances meet.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

// Per instance, the triangles (by number in its mesh, in order) that may lie within `margin` of a triangle of
// another instance: for each two instances whose boxes grown by `margin` meet (and that `pairs` accepts, when
// given), the triangles of each whose placed boxes, grown by `margin`, meet a placed box of the other's. Boxes are
// the instances' boxes in the traced frame (placed_instance_boxes); an empty box takes no part. Instances whose transform
// cannot be inverted have every triangle looked at.
std::vector<std::vector<uint32_t>> near_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                                  const std::vector<Box>& boxes, double margin,
                                                  const std::function<bool(size_t, size_t)>& pairs = {});

}  // namespace vexa::placed
