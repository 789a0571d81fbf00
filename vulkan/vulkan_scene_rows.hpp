#pragma once
// Packed scene rows of the Vulkan photon transports (flux, radiation field, LiDAR): vertex, normal and
// triangle rows per mesh in scene order, SceneMeshRow, SceneInstanceRow (normal matrix and mesh),
// instance primitive offsets and SceneMaterialRow, with the index checks that keep the programs' reads
// inside their buffers.
#include <array>
#include <cstdint>
#include <vector>

#include "scene/scene_description.hpp"

namespace vexa::vulkan {

struct PhotonSceneMeshRow {
    int32_t first_vertex, first_normal, first_triangle, material_id;
};
struct PhotonSceneInstanceRow {
    float rows[12];
    int32_t mesh;
    int32_t crown;  // scene/medium_crowns.hpp; the instance itself without a crown table
    int32_t zero[2];
};
struct PhotonSceneMaterialRow {
    int32_t type, offset, word2, zero;
    float params[8];
};
static_assert(sizeof(PhotonSceneMeshRow) == 16 && sizeof(PhotonSceneInstanceRow) == 64 &&
                  sizeof(PhotonSceneMaterialRow) == 48,
              "scene rows");

struct PackedSceneRows {
    std::vector<float> vertices;  // 4 per vertex (x, y, z, 1)
    std::vector<float> normals;   // 4 per normal (x, y, z, 0)
    std::vector<int32_t> triangles;  // 4 per triangle
    std::vector<PhotonSceneMeshRow> meshes;
    std::vector<PhotonSceneInstanceRow> instances;
    std::vector<int32_t> instance_offsets;  // first primitive of each instance
    std::vector<PhotonSceneMaterialRow> materials;
    int32_t primitives = 0;
};

// Instances traced in world space, as the last build or refit placed them (scene/world_space.hpp): each is traced
// as its mesh's vertices placed by its transform, under the identity.
struct WorldSpacePlacements {
    std::vector<int32_t> copy_of;                    // by instance: its copy, or -1 (an instance beyond: none)
    std::vector<std::array<float, 12>> transforms;  // by copy: the transform its vertices were placed with
    int32_t copy(size_t instance) const { return instance < copy_of.size() ? copy_of[instance] : -1; }
};

struct ScenePackingTexts {
    const char* missing_normals = nullptr;  // refuse a mesh without normals, naming it after this text (null: allowed)
    const char* material_type = nullptr;    // refuse materials other than types 0, 1, 13 (null: any type)
};

// Packs the scene; the instance-transform inverse fails for a singular linear part. Mesh material ids,
// instance mesh ids and vertex and normal indices are checked against their tables. An instance traced in world
// space reads a mesh row of its own after the scene's meshes: its mesh's vertices and normals placed as it was
// traced, its mesh's triangles and material, and the identity for its normal matrix; so a hit on it, whose
// object-to-world transform is the identity, is decoded in world space, the transform applied once.
PackedSceneRows pack_scene_rows(const SceneDescription& d, const WorldSpacePlacements& world,
                                const ScenePackingTexts& texts, const std::vector<int32_t>& crowns = {});

// The optical Turbid media as bound (one all-zero record when there are none) and the material-medium ids
// as bound (the single -1 when the list is empty).
std::vector<OpticalTurbidMedium> bound_media_rows(const SceneDescription& d);
std::vector<int32_t> bound_material_medium_ids(const SceneDescription& d);

// Checks the spectral blocks of the materials in use (blocks x bands floats from their offsets: those of the meshes
// and the media's leaf materials), as the photon programs read them (validate_scene_references).
void check_material_spectra(const SceneDescription& d, int32_t bands);

}  // namespace vexa::vulkan
