#pragma once
// Crowns of Turbid media: groups of instances of one medium joined by shared faces. Cells of a voxel canopy (one
// mesh or many) make one crown; two trees that are instances of one medium make two. The hotspot correlation of
// a path pair is taken within a crown, never between crowns.
#include <cstdint>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/scene_description.hpp"

namespace vexa {

// Per instance, the crown it belongs to: the lowest instance index of its group. Two instances of one medium are
// in one group when a face of one, placed by its transform, lies on a face of the other (either winding) and they
// overlap with positive area (touching along an edge or at a corner does not join them), or through a chain of
// such pairs. An instance of no medium is its own crown. Faces whose plane cannot be told at float precision
// (slivers) join nothing. `merged` (when given: the scene's merged cells): each merged group is one crown already,
// joined by the faces it leaves out, so faces between its cells need no look.
std::vector<int32_t> medium_crowns(const SceneDescription& d, const MergedInstances* merged = nullptr);

}  // namespace vexa
