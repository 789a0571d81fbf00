/*
 * Flattens a scene description into the arrays of four-word rows that the Vulkan programs index
 * with signed 32-bit integers. The scene's meshes are written first, then the triangle rows of the
 * kept-face patterns, then the instances, which may append mesh, vertex and normal rows of their
 * own. The merged media block and the rectangle table go at the end of the triangle array, and a
 * last pass over the instances records where both begin. Running totals of vertices, normals and
 * triangles supply each row's start, so they must advance in step with the arrays.
 */
#include "vulkan/vulkan_scene_rows.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "scene/scene_checks.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::vulkan {

namespace {

// Narrows a 64-bit count or position to the index type of the rows: 2147483647 passes and
// 2147483648 throws, with `what` naming the table that overflowed.
int32_t row_index(uint64_t v, const char* what) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error(std::string(what) + " exceeds native device indexing");
    return static_cast<int32_t>(v);
}

bool known_photon_material(int32_t type) {
    return type == kMaterialLambertian || type == kMaterialRpv || type == kMaterialTwoSided;
}

}  // namespace

std::vector<int32_t> merged_media_block(const MergedMediaPacked& merged) {
    std::vector<int32_t> words;
    words.reserve(1 + merged.ints.size() + merged.floats.size());
    // Word 0 counts itself: with 5 packed ints it holds 6, the word at which the floats begin.
    words.push_back(row_index(1 + merged.ints.size(), "merged media block"));
    words.insert(words.end(), merged.ints.begin(), merged.ints.end());
    for (const float f : merged.floats) {
        int32_t b;
        // Copies the bit pattern; a numeric conversion would lose the fraction.
        std::memcpy(&b, &f, 4);
        words.push_back(b);
    }
    return words;
}

// Only meshes with a nonzero centre get a list. An empty entry, also left for a mesh beyond the
// centre table, makes WorldSpacePlacements::mesh_vertices fall back to the vertices as modelled.
std::vector<std::vector<Vec3f>> recentred_mesh_vertices(const SceneDescription& d, const TracedPlacement& placement) {
    std::vector<std::vector<Vec3f>> out(d.meshes.size());
    for (size_t m = 0; m < d.meshes.size() && m < placement.mesh_centres.size(); ++m) {
        const std::array<double, 3>& c = placement.mesh_centres[m];
        if (c[0] != 0.0 || c[1] != 0.0 || c[2] != 0.0) out[m] = traced_mesh_vertices(d, static_cast<int32_t>(m), c);
    }
    return out;
}

// Any failed check throws before the result is returned, so a caller never receives partly packed
// rows.
PackedSceneRows pack_scene_rows(const SceneDescription& d, const WorldSpacePlacements& world,
                                const ScenePackingTexts& texts, const MergedMediaPacked& merged,
                                const std::vector<int32_t>& crowns) {
    PackedSceneRows p;
    uint64_t nv = 0, nn = 0, nt = 0;
    for (const MeshRecord& m : d.meshes) {
        // The mesh number in these messages comes from the address of m within d.meshes, so the
        // loop must bind by reference, not by value.
        if (m.normals.empty() && texts.missing_normals)
            throw std::runtime_error(
                missing_normals_text(texts.missing_normals, static_cast<uint64_t>(&m - d.meshes.data())));
        if (m.material_id < 0 || static_cast<size_t>(m.material_id) >= d.materials.size())
            throw std::out_of_range("Vulkan: mesh material id is outside the material table: " +
                                    mesh_material_id_text(static_cast<uint64_t>(&m - d.meshes.data()), m.material_id,
                                                          d.materials.size()));
        const uint64_t v = m.vertices.size();
        // Interpolated normals are read at the triangle's vertex indices.
        if (!m.normals.empty() && m.normals.size() != v)
            throw std::invalid_argument("Vulkan: a mesh with normals needs one normal per vertex");
        // Indices are checked against this mesh's own vertex count because the rows keep them
        // local: the mesh row's first_vertex supplies the offset into the shared array.
        for (const Int3& t : m.indices)
            if (t.x < 0 || t.y < 0 || t.z < 0 || static_cast<uint64_t>(t.x) >= v || static_cast<uint64_t>(t.y) >= v ||
                static_cast<uint64_t>(t.z) >= v)
                throw std::out_of_range("Vulkan: triangle vertex index is outside its mesh");
        // A mesh without normals is shaded with its geometric normal (first normal row -1), so that no
        // program reads another mesh's normals for it.
        p.meshes.push_back(PhotonSceneMeshRow{row_index(nv, "vertex rows"),
                                              m.normals.empty() ? -1 : row_index(nn, "normal rows"),
                                              row_index(nt, "triangle rows"), m.material_id});
        // These may be re-centred vertices, while nv advances by the modelled count; both lists
        // must have the same length or the next mesh's first_vertex would be off.
        for (const Vec3f& x : world.mesh_vertices(m, static_cast<size_t>(&m - d.meshes.data())))
            p.vertices.insert(p.vertices.end(), {x.x, x.y, x.z, 1.0f});
        for (const Vec3f& n : m.normals) p.normals.insert(p.normals.end(), {n.x, n.y, n.z, 0.0f});
        // w: the triangle's number in its mesh, which a hit names (a merged cell's rows hold its kept faces alone).
        for (size_t t = 0; t < m.indices.size(); ++t) {
            const Int3 x = m.indices[t];
            p.triangles.insert(p.triangles.end(), {x.x, x.y, x.z, static_cast<int32_t>(t)});
        }
        nv += v;
        nn += m.normals.size();
        nt += m.indices.size();
    }
    // Inside the loop only the starts of rows were checked; this covers the totals after the last
    // mesh.
    row_index(nv, "vertex rows");
    row_index(nn, "normal rows");
    row_index(nt, "triangle rows");
    // A merged cell's structure holds its pattern's kept faces alone, in order: its mesh row reads them from rows
    // of their own, each naming its mesh's triangle in w.
    std::vector<int32_t> pattern_first(world.pattern_triangles.size(), -1);
    // Each pattern's mesh: that of its first instance (one pass, not one per pattern).
    std::vector<int64_t> pattern_mesh(world.pattern_triangles.size(), -1);
    // An instance without a pattern (-1) is passed over. Instances sharing a pattern are taken to
    // share a mesh, as only the first one's mesh id is kept.
    for (size_t i = 0; i < world.pattern_of.size(); ++i) {
        const int32_t q = world.pattern_of[i];
        if (q >= 0 && static_cast<size_t>(q) < pattern_mesh.size() && pattern_mesh[static_cast<size_t>(q)] < 0)
            pattern_mesh[static_cast<size_t>(q)] = d.instances.at(i).mesh_id;
    }
    for (size_t q = 0; q < pattern_first.size(); ++q) {
        // Pattern rows continue the count after all the meshes' triangles: with 12 mesh triangles
        // and a first pattern keeping 5, the patterns start at rows 12 and 17.
        pattern_first[q] = row_index(nt, "triangle rows");
        const std::vector<int32_t>& kept = world.pattern_triangles[q];
        const size_t m = pattern_mesh[q] < 0 ? 0 : static_cast<size_t>(pattern_mesh[q]);
        for (const int32_t t : kept) {
            const Int3 x = d.meshes.at(m).indices.at(static_cast<size_t>(t));
            p.triangles.insert(p.triangles.end(), {x.x, x.y, x.z, t});
        }
        nt += kept.size();
        row_index(nt, "triangle rows");
    }
    static constexpr float kIdentityRows[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    uint64_t prims = 0;
    for (const InstanceRecord& inst : d.instances) {
        if (inst.mesh_id < 0 || static_cast<size_t>(inst.mesh_id) >= d.meshes.size())
            throw std::out_of_range("Vulkan: instance mesh id is outside the mesh table");
        PhotonSceneInstanceRow r{};
        const std::array<float, 12> inv = invert_instance_transform(inst.transform);
        std::memcpy(r.rows, inv.data(), sizeof(r.rows));
        r.mesh = inst.mesh_id;
        const size_t i = p.instances.size();
        // A crown table shorter than the instance list leaves the remaining instances as their own
        // crowns.
        r.crown = i < crowns.size() ? crowns[i] : static_cast<int32_t>(i);
        const int32_t copy = world.copy(i);
        const int32_t pattern = i < world.pattern_of.size() ? world.pattern_of[i] : -1;
        // A merged instance that is not a world-space copy needs only another triangle start; it
        // goes on sharing its mesh's vertices, normals and material.
        if (pattern >= 0 && copy < 0) {
            // Taken by value, since the push_back below may move the rows. Indexing by mesh id
            // stays right because appended rows come after the scene's meshes.
            const PhotonSceneMeshRow own = p.meshes[static_cast<size_t>(inst.mesh_id)];
            r.mesh = row_index(p.meshes.size(), "mesh rows");
            p.meshes.push_back(PhotonSceneMeshRow{own.first_vertex, own.first_normal,
                                                  pattern_first.at(static_cast<size_t>(pattern)), own.material_id});
        }
        if (copy >= 0) {
            // The vertices as the copy's structure holds them (the same floats) and the
            // normals carried to world space, unnormalised: interpolated, they give the direction the object-space
            // normals carried by the normal matrix give.
            const std::array<float, 12>& m = world.transforms.at(static_cast<size_t>(copy));
            const MeshRecord& mesh = d.meshes[static_cast<size_t>(inst.mesh_id)];
            // A reference is enough here: it is last read while the new row is being built, before
            // push_back can reallocate.
            const PhotonSceneMeshRow& own = p.meshes[static_cast<size_t>(inst.mesh_id)];
            r.mesh = row_index(p.meshes.size(), "mesh rows");
            p.meshes.push_back(PhotonSceneMeshRow{row_index(nv, "vertex rows"),
                                                  mesh.normals.empty() ? -1 : row_index(nn, "normal rows"),
                                                  pattern >= 0 ? pattern_first.at(static_cast<size_t>(pattern))
                                                               : own.first_triangle,
                                                  own.material_id});
            for (size_t j = 0; j < mesh.vertices.size(); ++j) {
                const Vec3f w = world.copy_vertex(copy, j);
                p.vertices.insert(p.vertices.end(), {w.x, w.y, w.z, 1.0f});
            }
            const std::array<float, 12> normal_matrix = invert_instance_transform(m);
            for (const Vec3f& n : mesh.normals) {
                const Vec3f w = transform_vector(normal_matrix, n);
                p.normals.insert(p.normals.end(), {w.x, w.y, w.z, 0.0f});
            }
            nv += mesh.vertices.size();
            nn += mesh.normals.size();
            row_index(nv, "vertex rows");
            row_index(nn, "normal rows");
            // Vertices and normals are already in the traced frame, so the inverse stored above is
            // replaced; keeping it would turn the normals twice.
            std::memcpy(r.rows, kIdentityRows, sizeof(r.rows));
        }
        p.instances.push_back(r);
        // Offsets count the mesh's full triangle list, even for an instance whose structure keeps
        // fewer faces. Instances of meshes with 10 and 4 triangles get offsets 0 and 10, and the
        // total is 14.
        p.instance_offsets.push_back(row_index(prims, "primitive count"));
        prims += d.meshes[static_cast<size_t>(inst.mesh_id)].indices.size();
    }
    p.primitives = row_index(prims, "primitive count");
    int32_t block = -1;
    // The first packed int is compared with the instance count; when it is zero, or nothing was
    // packed, the block stays -1.
    if (!merged.ints.empty() && merged.ints[0] > 0) {
        // The programs index the instances' words by instance (scene_trace.glsl): the block must be this scene's.
        if (static_cast<size_t>(merged.ints[0]) != d.instances.size())
            throw std::logic_error("Vulkan: the merged media block is not this scene's");
        // This is a position in words, whereas the rectangle table below is located in rows of
        // four words.
        block = row_index(p.triangles.size(), "triangle rows");
        const std::vector<int32_t> words = merged_media_block(merged);
        p.triangles.insert(p.triangles.end(), words.begin(), words.end());
        while (p.triangles.size() % 4 != 0) p.triangles.push_back(0);
        row_index(p.triangles.size(), "triangle rows");
    }
    // Then the rectangle table (shaders/common/hit_instance.glsl): every instance row names its first row in the
    // spare word rows[7].
    while (p.triangles.size() % 4 != 0) p.triangles.push_back(0);
    // The padding makes this division exact: 48 words put the table at row 12. The position is
    // recorded even when the table is empty.
    const int32_t rectangles_at = row_index(p.triangles.size() / 4, "triangle rows");
    p.triangles.insert(p.triangles.end(), world.rectangle_words.begin(), world.rectangle_words.end());
    while (p.triangles.size() % 4 != 0) p.triangles.push_back(0);
    row_index(p.triangles.size(), "triangle rows");
    // Has to follow the instance loop, because writing a matrix or the identity fills all twelve
    // floats and would erase words 3 and 7.
    for (PhotonSceneInstanceRow& r : p.instances) {
        // The integer's bits are stored in a float slot, so a reader must reinterpret them rather
        // than convert the value.
        std::memcpy(&r.rows[7], &rectangles_at, 4);
        r.merged_block = block;
        r.rows[3] = world.tie_reach_size;  // the programs read the normal matrix's linear part alone
    }
    for (const MaterialRecord& m : d.materials) {
        // The type is checked only when the caller supplies a text, which is also the whole error
        // message.
        if (texts.material_type && !known_photon_material(m.type)) throw std::runtime_error(texts.material_type);
        PhotonSceneMaterialRow r{};
        r.type = m.type;
        r.offset = m.offset;
        r.word2 = m.reserved0;
        std::memcpy(r.params, m.scalar_params, sizeof(r.params));
        p.materials.push_back(r);
    }
    return p;
}

std::vector<OpticalTurbidMedium> bound_media_rows(const SceneDescription& d) {
    std::vector<OpticalTurbidMedium> media = d.optical_turbid_media;
    if (media.empty()) {
        media.resize(1);
        // Clears every byte, whatever default member values resize gave the record.
        std::memset(static_cast<void*>(media.data()), 0, sizeof(OpticalTurbidMedium));
    }
    return media;
}

std::vector<int32_t> bound_material_medium_ids(const SceneDescription& d) {
    return d.material_medium_ids.empty() ? std::vector<int32_t>{-1} : d.material_medium_ids;
}

// Hands the validator pointers into d, without copying. pack_scene_rows copies material offsets
// unchecked, so it does not replace this check.
void check_material_spectra(const SceneDescription& d, int32_t bands) {
    SceneReferenceView v;
    v.backend = NativeBackend::vulkan;
    v.meshes = &d.meshes;
    v.materials = &d.materials;
    v.media = &d.optical_turbid_media;
    v.spectral_size = d.spectral_params.size();
    v.num_bands = bands;
    validate_scene_references(v);
}

}  // namespace vexa::vulkan
