#pragma once
// The inside test of a crown mesh in its own frame, built once per mesh and shared by every placement of it: a
// grid over the mesh's box whose cell centres know their winding number, and per cell the triangles that reach
// it. A point's winding is its cell centre's plus the signed crossings of the segment between them, so a query
// reads the few triangles of one cell, not the whole boundary. Points the grid cannot tell apart from the
// surface (on or within rounding of a face, a crossing at an edge) are left to the full test.
#include <cstdint>
#include <memory>
#include <vector>

namespace vexa::turbid {

struct TurbidContainment {
    double lo[3] = {0, 0, 0}, cell[3] = {1, 1, 1};
    int32_t n[3] = {0, 0, 0};
    double near = 0.0;            // a crossing this close to the point or the centre is undecided
    std::vector<uint32_t> words;  // the packed block every sampler reads (turbid_containment_query.hpp)
};

// The grid of triangles `triangles` [count x 3] over `vertices` (x, y, z floats).
std::shared_ptr<const TurbidContainment> build_turbid_containment(const float* vertices, const uint32_t* triangles,
                                                                  uint64_t count);

// 1 when the point (mesh frame) is inside, 0 outside, -1 undecided (the caller runs the full test): within
// `near` (mesh frame; at least the grid's own) of a face, where the caller's rounding of the placed surface may
// put the point on either side.
int turbid_containment_query(const TurbidContainment& g, const double p[3], double near);

// The rounding of a mesh placed by `object_to_world` (3 x 4, with its inverse `world_to_object`) in float, in the
// mesh's frame: how far a placed corner or a point drawn near it may lie from where the mesh puts it.
double turbid_placed_rounding(const float object_to_world[12], const double world_to_object[12],
                              const TurbidContainment& g);

// Appends the record a device sampler reads after an owner's corners: the placement (`world_to_object`, the
// placed rounding) and the mesh's block.
void append_turbid_placed_containment(std::vector<uint32_t>& out, const TurbidContainment& g,
                                      const double world_to_object[12], double placed_rounding);

}  // namespace vexa::turbid
