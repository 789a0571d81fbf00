#pragma once
// The span of a query's pass over the tie window (scene/closest_hit_rule.hpp): a hit ties with another through
// its own rounding too, so the pass reaches as far as the largest triangle of the scene could round.
#include <vector>

#include "scene/scene_description.hpp"
#include "scene/scene_frame.hpp"

namespace vexa {

// The largest size (placed_triangle_size) of a triangle of d as traced in p, bounded by mesh: an instance in
// `world` (by mesh, scene_world_space_meshes) by its copy's placed vertices under the identity, the others by their
// mesh's vertices as its structure holds them (re-centred) through their traced transform.
float tie_reach_size(const TracedPlacement& p, const SceneDescription& d, const std::vector<char>& world);

}  // namespace vexa
