#pragma once
// Crowns of Turbid media: groups of instances of one medium joined by shared faces. Cells of a voxel canopy (one
// mesh or many) make one crown; two trees that are instances of one medium make two. The hotspot correlation of
// a path pair is taken within a crown, never between crowns.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/near_triangles.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_frame.hpp"

namespace vexa {

// Per instance, the crown it belongs to: the lowest instance index of its group. Two instances of one medium are
// in one group when a face of one, placed by its transform, lies on a face of the other (either winding) and they
// overlap with positive area (touching along an edge or at a corner does not join them), or through a chain of
// such pairs. An instance of no medium is its own crown. Faces whose plane cannot be told at float precision
// (slivers) join nothing. `merged` (when given: the scene's merged cells): each merged group is one crown already,
// joined by the faces it leaves out, so faces between its cells need no look.
std::vector<int32_t> medium_crowns(const SceneDescription& d, const MergedInstances* merged = nullptr);

// What medium_crowns found, kept so that a refit looks again only at the instances moved and those whose boxes
// meet theirs before or after. A lane holds one from its build.
struct CrownsKept {
    bool valid = false;
    std::vector<std::array<double, 12>> transforms;
    std::vector<std::array<float, 12>> given;
    std::vector<int32_t> mesh_of, medium;
    size_t n_meshes = 0;
    SceneFrame frame;
    double eps = 0.0, offset_cell = 0.0;
    std::vector<placed::Box> boxes;
    std::vector<std::vector<double>> errs;  // per instance, its near faces' offset tolerances
    std::vector<uint64_t> pairs;            // instances sharing a face (lower << 32 | higher), sorted
    std::vector<uint64_t> undecided;        // instances the input's rounding leaves it unsaid whether they share one
    std::string warning;                    // of the first such pair kept in two crowns, or ""
    std::shared_ptr<placed::MeshStructures> structures;  // the meshes' hierarchies
    std::vector<int32_t> crowns;
    std::vector<int32_t> group, key;  // the merged groups the crowns were found with
    size_t looked_again = 0;  // instances the last call looked at (every one when it looked at the whole scene)
};
// medium_crowns with what it found kept in `kept`: the whole scene looked at when `kept` is not valid or the
// tolerances (or instances, meshes, media) changed, else only the instances moved since and their neighbours.
// Equal to medium_crowns either way.
std::vector<int32_t> medium_crowns_kept(const SceneDescription& d, CrownsKept& kept,
                                        const MergedInstances* merged = nullptr);

}  // namespace vexa
