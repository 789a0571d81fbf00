#pragma once
// Faces between cells of one Turbid medium: crossing one changes nothing (the walk leaves a cell and enters its
// neighbour of the same medium), so they are left out of what is traced and walks pass them as empty space.
#include <cstdint>
#include <utility>
#include <vector>

#include "scene/placed_planes.hpp"

#include "scene/scene_description.hpp"

namespace vexa {

// Per mesh, one flag per triangle: 1 for a face of a medium's mesh that lies on faces of the same mesh wound the
// other way and is covered by them in full, those being covered by it and its like in turn (a face shared by two
// cells of a voxel canopy built as one mesh, whatever the triangles its two sides are split into). Leaving out
// all flagged faces crosses, at every point of their plane, as many exits as entries of that mesh: what a walk
// records is what it recorded with them. A face only partly covered stays, and so do the faces it covers; faces
// of one side that overlap each other keep their plane whole. An empty row: nothing flagged in that mesh.
std::vector<std::vector<char>> shared_medium_faces(const SceneDescription& d);

// The flagging of shared_medium_faces over any triangles, each given by its three corners in double (a degenerate
// one is never flagged); eps: how far corners of one plane may lie apart. `kept_pairs`, when given, receives the
// pairs of flagged triangles (by index) that cover one another.
std::vector<char> flag_shared_faces(const std::vector<placed::D3>& corners, double eps,
                                    std::vector<std::pair<uint32_t, uint32_t>>* kept_pairs);

// Mesh m's triangles as traced: a flagged face becomes a point (all three corners its first), which no ray meets,
// so that primitive numbers stay as given.
std::vector<Int3> traced_triangles(const MeshRecord& m, const std::vector<char>& flags);

}  // namespace vexa
