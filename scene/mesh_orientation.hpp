#pragma once
// Boundaries of Turbid media as users give them: faces that carry their own corners (closed by position, not by
// shared indices, as make_sphere and many exporters give them) and faces wound against their neighbours (as
// modelling tools often leave them). A walk tells entering a medium from leaving it by the winding of the face it
// crosses, so every closed piece of a medium's boundary is wound one way before it is traced.
#include <cstdint>
#include <vector>

#include "scene/scene_description.hpp"

namespace vexa {

// Per point of `count` (x, y, z) float triples: the index of the first point at the same position (-0 and +0 are
// one position; a NaN coordinate is its own position).
std::vector<uint32_t> first_at_position(const float* xyz, uint64_t count);

// Each mesh whose material bounds an optical Turbid medium: every closed piece (triangles joined by edges, by
// position, that two faces share; a piece any of whose edges is open or shared by more faces is left as given) is
// wound consistently, keeping the sign of the volume its faces enclosed as given, so a consistently wound piece is
// left unchanged. Faces are turned by swapping their second and third corners.
void orient_medium_boundaries(SceneDescription& d);

}  // namespace vexa
