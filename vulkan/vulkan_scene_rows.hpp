#pragma once
// Packed scene rows of the Vulkan photon transports (flux, radiation field, LiDAR): vertex, normal and
// triangle rows per mesh in scene order, SceneMeshRow, SceneInstanceRow (normal matrix and mesh),
// instance primitive offsets and SceneMaterialRow, with the index checks that keep the programs' reads
// inside their buffers.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_frame.hpp"

namespace vexa::vulkan {

struct PhotonSceneMeshRow {
    int32_t first_vertex, first_normal, first_triangle, material_id;
};
struct PhotonSceneInstanceRow {
    // The normal matrix by rows; rows[3] carries the scene's tie reach size, rows[7] the bits of the rectangle
    // table's first row in the triangle rows (scene_trace.glsl).
    float rows[12];
    int32_t mesh;
    int32_t crown;  // scene/medium_crowns.hpp; the instance itself without a crown table
    int32_t zero;   // free for a program's own use (the Turbid-leaf programs: the first primitive)
    int32_t merged_block;  // first word of the merged media block in the triangle rows, or -1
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

// How the last build or refit placed the scene in its traced frame (scene/scene_frame.hpp): the frame, the centre
// each mesh's structure is re-centred on, and the instances traced in world space (scene/world_space.hpp), each
// traced as its mesh's vertices placed in the frame (place_traced_vertices), under the identity.
struct WorldSpacePlacements {
    SceneFrame frame;
    // By mesh: the vertices its structure holds when it is re-centred (empty: as modelled).
    std::shared_ptr<const std::vector<std::vector<Vec3f>>> recentred;
    std::vector<int32_t> copy_of;                    // by instance: its copy, or -1 (an instance beyond: none)
    std::vector<std::array<float, 12>> transforms;  // by copy: the instance's transform (its linear part turns normals)
    std::vector<uint64_t> first_vertex;             // by copy: its first vertex in `vertices`
    std::vector<float> vertices;                    // the copies' placed vertices, three floats each
    float tie_reach_size = 0.0f;  // the largest placed triangle's size as traced (tie_window)
    // A merged cell's structure holds only its pattern's kept faces: by instance its pattern (-1: its mesh's
    // triangles, all of them in order), and by pattern the triangle of its mesh each primitive of the structure is.
    std::vector<int32_t> pattern_of;
    std::vector<std::vector<int32_t>> pattern_triangles;
    // The table a hit on a merged group's rectangles is decoded with (vulkan/vulkan_merged_rectangles.hpp; empty:
    // every group traced cell by cell). Every program holds it and names where it starts.
    std::vector<int32_t> rectangle_words;
    int32_t copy(size_t instance) const { return instance < copy_of.size() ? copy_of[instance] : -1; }
    const std::vector<int32_t>* traced_triangles_of(size_t instance) const {
        const int32_t p = instance < pattern_of.size() ? pattern_of[instance] : -1;
        return p >= 0 ? &pattern_triangles[static_cast<size_t>(p)] : nullptr;
    }
    // The mesh's triangle that primitive `prim` of instance i's structure is.
    int32_t traced_triangle(size_t instance, int32_t prim) const {
        const std::vector<int32_t>* t = traced_triangles_of(instance);
        if (!t || prim < 0) return prim;
        return static_cast<size_t>(prim) < t->size() ? (*t)[static_cast<size_t>(prim)] : -1;
    }
    Vec3f copy_vertex(int32_t copy, size_t j) const {
        const float* v = vertices.data() + 3 * (first_vertex[static_cast<size_t>(copy)] + j);
        return Vec3f{v[0], v[1], v[2]};
    }
    // The vertices of mesh m (`mesh`) as its structure holds them.
    const std::vector<Vec3f>& mesh_vertices(const MeshRecord& mesh, size_t m) const {
        return recentred && m < recentred->size() && !(*recentred)[m].empty() ? (*recentred)[m] : mesh.vertices;
    }
    // The corners of triangle `tri` of instance i (of mesh m, placed by its traced transform `xf`) as traced.
    std::array<Vec3f, 3> corners(size_t i, const MeshRecord& mesh, size_t m, const std::array<float, 12>& xf,
                                 Int3 tri) const {
        const int32_t c = copy(i);
        if (c >= 0)
            return {copy_vertex(c, static_cast<size_t>(tri.x)), copy_vertex(c, static_cast<size_t>(tri.y)),
                    copy_vertex(c, static_cast<size_t>(tri.z))};
        const std::vector<Vec3f>& v = mesh_vertices(mesh, m);
        return {transform_point(xf, v[static_cast<size_t>(tri.x)]), transform_point(xf, v[static_cast<size_t>(tri.y)]),
                transform_point(xf, v[static_cast<size_t>(tri.z)])};
    }
};

// By mesh: the vertices of each mesh re-centred in `placement` as its structure holds them (empty for the others).
std::vector<std::vector<Vec3f>> recentred_mesh_vertices(const SceneDescription& d, const TracedPlacement& placement);

// The packed merged media as one block of words the programs read (shaders/common/merged_media.glsl): word 0 the
// offset of the floats from the block's start, then the packed ints, then the packed floats' bits.
std::vector<int32_t> merged_media_block(const MergedMediaPacked& merged);

struct ScenePackingTexts {
    const char* missing_normals = nullptr;  // refuse a mesh without normals, naming it after this text (null: allowed)
    const char* material_type = nullptr;    // refuse materials other than types 0, 1, 13 (null: any type)
};

// Packs the scene; the instance-transform inverse fails for a singular linear part. Mesh material ids,
// instance mesh ids and vertex and normal indices are checked against their tables. An instance traced in world
// space reads a mesh row of its own after the scene's meshes: its mesh's vertices and normals placed as it was
// traced, its mesh's triangles and material, and the identity for its normal matrix; so a hit on it, whose
// object-to-world transform is the identity, is decoded in world space, the transform applied once.
// The instances merged (scene/merged_media.hpp) follow the triangle rows as one block (merged_media_block); every
// instance row names the block's first word (-1 when nothing is merged).
PackedSceneRows pack_scene_rows(const SceneDescription& d, const WorldSpacePlacements& world,
                                const ScenePackingTexts& texts, const MergedMediaPacked& merged,
                                const std::vector<int32_t>& crowns = {});

// The optical Turbid media as bound (one all-zero record when there are none) and the material-medium ids
// as bound (the single -1 when the list is empty).
std::vector<OpticalTurbidMedium> bound_media_rows(const SceneDescription& d);
std::vector<int32_t> bound_material_medium_ids(const SceneDescription& d);

// Checks the spectral blocks of the materials in use (blocks x bands floats from their offsets: those of the meshes
// and the media's leaf materials), as the photon programs read them (validate_scene_references).
void check_material_spectra(const SceneDescription& d, int32_t bands);

}  // namespace vexa::vulkan
