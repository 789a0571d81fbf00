#include "cpu/embree_scene_manager.hpp"
#include "physics/cpu_threads.hpp"
#include "scene/mesh_orientation.hpp"
#include "scene/scene_checks.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/shared_medium_faces.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_frame.hpp"
#include "scene/tie_reach.hpp"
#include "scene/world_space.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace vexa::embree {

namespace {

void to_col_major(const std::array<float, 12>& m, float out[16]) {
    const float c[16] = {m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
    std::memcpy(out, c, sizeof(c));
}

// The values `of` (vertices or vertex normals) at the corners of the triangles of each placed mesh that has them,
// nine floats a triangle, into `table`; where each mesh's triangles start there (-1: none).
// The corners of mesh m's triangles, three floats each, read from its vertex rows v (its own, or as traced), at t.
void fill_corners(const MeshRecord& m, const Vec3f* v, float* t) {
    const int64_t n = static_cast<int64_t>(m.indices.size());
#pragma omp parallel for num_threads(openmp_thread_count()) schedule(static) if (n > (int64_t{1} << 16))
    for (int64_t k = 0; k < n; ++k) {
        const Int3& tri = m.indices[static_cast<size_t>(k)];
        float* out = t + 9 * k;
        for (const int32_t c : {tri.x, tri.y, tri.z}) {
            const Vec3f& x = v[static_cast<size_t>(c)];
            *out++ = x.x, *out++ = x.y, *out++ = x.z;
        }
    }
}

std::vector<int64_t> per_triangle_corners(const SceneDescription& desc, std::vector<Vec3f> MeshRecord::*of,
                                          std::vector<float>& table) {
    std::vector<int64_t> at(desc.meshes.size(), -1);
    size_t n = 0;
    for (const InstanceRecord& r : desc.instances) {
        const MeshRecord& m = desc.meshes[static_cast<size_t>(r.mesh_id)];
        int64_t& a = at[static_cast<size_t>(r.mesh_id)];
        if ((m.*of).empty() || a >= 0) continue;
        a = static_cast<int64_t>(n);
        n += 9 * m.indices.size();
    }
    table.assign(n, 0.0f);
    for (size_t i = 0; i < desc.meshes.size(); ++i)
        if (at[i] >= 0) fill_corners(desc.meshes[i], (desc.meshes[i].*of).data(), table.data() + at[i]);
    return at;
}

}  // namespace

EmbreeSceneManager::EmbreeSceneManager() : EmbreeSceneManager(nullptr) {}

EmbreeSceneManager::EmbreeSceneManager(const char* embree_config) {
    device_ = new_device(embree_config);
    if (!device_) throw std::runtime_error("Failed to create Embree device");
    native_packet_width_ = vexa::embree::native_packet_width(device_);
}

EmbreeSceneManager::~EmbreeSceneManager() {
    release_embree_scenes();
    release_device(device_);
}

void EmbreeSceneManager::assert_mutable() const { guard_.require_idle("EmbreeSceneManager"); }

void EmbreeSceneManager::release_embree_scenes() {
    release_scene(top_);
    top_ = nullptr;
    for (Scene s : mesh_scenes_) release_scene(s);
    mesh_scenes_.clear();
    for (Scene s : pattern_scenes_) release_scene(s);
    pattern_scenes_.clear();
}

int32_t EmbreeSceneManager::add_mesh(std::vector<Vec3f> vertices, std::vector<Vec3f> normals, std::vector<Int3> indices,
                                     int32_t material_id, std::vector<std::array<double, 3>> exact) {
    assert_mutable();
    return marked_added(add_mesh_record(
        desc_, MeshRecord{std::move(vertices), std::move(normals), std::move(indices), material_id}, std::move(exact)));
}

int32_t EmbreeSceneManager::add_instance(int32_t mesh_id, double x, double y, double z, double scale) {
    assert_mutable();
    return marked_added(add_scaled_instance_record(desc_, mesh_id, x, y, z, scale));
}

int32_t EmbreeSceneManager::add_instance_xform(int32_t mesh_id, const float* transform, const double* exact) {
    assert_mutable();
    return marked_added(add_instance_record(desc_, mesh_id, transform, exact));
}

int32_t EmbreeSceneManager::add_instances_xform(int32_t mesh_id, const float* transforms, int64_t n,
                                                const double* exact) {
    assert_mutable();
    const int32_t first = add_instance_records(desc_, mesh_id, transforms, n, exact);
    return n > 0 ? marked_added(first) : first;
}

void EmbreeSceneManager::update_instance_transform(int32_t id, const float* transform, const double* exact) {
    assert_mutable();
    check_instance_id("update_instance_transform", id, desc_.instances.size());
    set_instance_record_transform(desc_, id, transform, exact);
    InstanceRecord& r = desc_.instances[static_cast<size_t>(id)];
    // A moved cell is where it is put until the refit finds its lattice again.
    if (static_cast<size_t>(id) < placement_.lattice_translations.size())
        placement_.lattice_translations[static_cast<size_t>(id)] = {NAN, NAN, NAN};
    // Placed in the frame of the last build or refit; a refit that moves the frame places every instance again.
    if (static_cast<size_t>(id) < placement_.transforms.size())
        placement_.transforms[static_cast<size_t>(id)] = traced_instance_transform(placement_, desc_, id);
    // Hits decode with the instance's transform as it is now, as Embree places it once committed.
    const bool world = static_cast<size_t>(r.mesh_id) < world_space_.size() && world_space_[static_cast<size_t>(r.mesh_id)];
    if (static_cast<size_t>(id) < decode_rows_.size()) {
        InstanceDecodeRow& row = decode_rows_[static_cast<size_t>(id)];
        if (!world) row.normal_cofactors = normal_cofactors(r.transform);
        // A world-space instance's own normals are placed by its transform too.
        if (world && row.triangle_normals)
            place_normals(static_cast<size_t>(id), mesh_normals_at_[static_cast<size_t>(r.mesh_id)],
                          row.triangle_normals - triangle_normals_.data());
    }
    if (is_built_ && top_ && r.geometry_id >= 0) {
        place_instance(static_cast<size_t>(id));
        ties_stale_ = true;
        // The top scene still holds the old place until the refit: no run may see the two mixed.
        guard_.set_moves_pending(true);
    }
}

// Places built instance i in the traced frame: its world-space copy's vertices and corners, or its instance
// transform and point row; the geometry committed (the top scene takes it up at its next commit).
void EmbreeSceneManager::place_instance(size_t i) {
    const InstanceRecord& r = desc_.instances[i];
    const bool world = world_space_[static_cast<size_t>(r.mesh_id)];
    Geometry g = get_geometry(top_, static_cast<unsigned>(r.geometry_id));
    if (!g) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
    if (world) {
        const std::vector<float> placed = traced_copy(i);
        static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        place_vertices(g, placed.data(), placed.size() / 3, 3, kIdentity);
        InstancePointRow& prow = point_rows_[i];
        if (prow.triangle_corners) place_corners(i, placed, prow.triangle_corners - triangle_corners_.data());
    } else {
        const std::array<float, 12>& t = placement_.transforms[i];
        float cm[16];
        to_col_major(t, cm);
        set_instance_transform(g, cm);
        InstancePointRow& prow = point_rows_[i];
        std::copy(t.begin(), t.end(), prow.transform);
        prow.translation_only = translation_only(prow.transform);
    }
    commit_geometry(g);
}

// The vertices of instance i's world-space copy in the traced frame, three floats a vertex.
std::vector<float> EmbreeSceneManager::traced_copy(size_t i) const {
    std::vector<float> out(3 * desc_.meshes[static_cast<size_t>(desc_.instances[i].mesh_id)].vertices.size());
    place_traced_vertices(placement_, desc_, static_cast<int32_t>(i), out.data());
    return out;
}

namespace {
// Which instances' geometries weigh ties: all of them when any triangles may coincide, else none. A hit the filter
// never saw would replace the one it holds without its knowing, and a tie is weighed within a window past the
// nearest hit, which a geometry without the filter closes at its own distance.
std::vector<char> tie_weighing_instances(const SceneDescription& d, const std::vector<std::vector<char>>& left_out,
                                         const MergedInstances& merged, CoincidenceKept& kept) {
    std::vector<char> inst = coincident_instances_kept(d, kept, &left_out, &merged);
    if (std::find(inst.begin(), inst.end(), char{1}) != inst.end()) std::fill(inst.begin(), inst.end(), char{1});
    return inst;
}
}  // namespace

// Which geometries carry the tie filter follows where the instances are now: set or cleared where that changed,
// before the refit commits the scenes.
void EmbreeSceneManager::update_tie_filters() {
    // Instances and meshes added since the build are not in the Embree scenes: only the built ones change.
    const std::vector<char> inst = tie_weighing_instances(desc_, shared_faces_, merged_, coincidence_kept_);
    const size_t n_inst = std::min(instance_ties_.size(), inst.size()), n_mesh = mesh_ties_.size();
    gathers_faces_ = std::find(inst.begin(), inst.begin() + static_cast<std::ptrdiff_t>(n_inst), char{1}) !=
                     inst.begin() + static_cast<std::ptrdiff_t>(n_inst);
    // The flags are all or nothing: a mesh's scene weighs ties exactly when the scene does.
    const char mesh = gathers_faces_ ? 1 : 0;
    for (size_t i = 0; i < n_inst; ++i) {
        const InstanceRecord& r = desc_.instances[i];
        if (!world_space_[static_cast<size_t>(r.mesh_id)] || inst[i] == instance_ties_[i]) continue;
        Geometry g = get_geometry(top_, static_cast<unsigned>(r.geometry_id));
        set_tie_filter(g, inst[i] != 0);
        commit_geometry(g);
        instance_ties_[i] = inst[i];
    }
    std::vector<char> changed(n_mesh, 0);
    for (size_t m = 0; m < n_mesh; ++m) {
        if (!mesh_scenes_[m] || mesh == mesh_ties_[m]) continue;
        Geometry g = get_geometry(mesh_scenes_[m], 0);
        set_tie_filter(g, mesh != 0);
        commit_geometry(g);
        commit_scene(mesh_scenes_[m]);
        mesh_ties_[m] = mesh;
        changed[m] = 1;
    }
    // The patterns' scenes of a changed mesh follow it; then the instances of changed scenes are committed again
    // for the top scene to take them up (Embree's commit order for instanced scenes; the filter itself is read
    // while tracing, so no ray found the two apart). One pass each: a grid of cells is many meshes and patterns.
    for (size_t p = 0; p < pattern_scenes_.size(); ++p) {
        if (!pattern_scenes_[p] || !changed[static_cast<size_t>(merged_.patterns[p].mesh)]) continue;
        Geometry pg = get_geometry(pattern_scenes_[p], 0);
        set_tie_filter(pg, mesh != 0);
        commit_geometry(pg);
        commit_scene(pattern_scenes_[p]);
    }
    for (size_t i = 0; i < n_inst; ++i) {
        const size_t m = static_cast<size_t>(desc_.instances[i].mesh_id);
        if (m < n_mesh && changed[m])
            commit_geometry(get_geometry(top_, static_cast<unsigned>(desc_.instances[i].geometry_id)));
    }
    ties_stale_ = false;
}

void EmbreeSceneManager::build_embree_scenes() {
    // A failed rebuild must not leave a scene that claims to be traceable.
    is_built_ = false;
    release_embree_scenes();
    top_ = new_scene(device_);
    decode_rows_.clear();
    point_rows_.clear();
    triangle_corners_.clear();
    triangle_normals_.clear();
    instance_prim_offsets_.clear();
    world_space_ = scene_world_space_meshes(desc_);
    placement_ = traced_placement(desc_);
    frame_tiled_ = tiling_active(desc_.repetitive);
    shared_faces_ = shared_medium_faces(desc_);
    merged_ = merged_instances(desc_);
    place_merged_cells(placement_, merged_, desc_);
    merged_packed_ = pack_merged_media(merged_, placement_.frame);
    // Only scenes with triangles that may coincide weigh ties.
    coincidence_kept_ = CoincidenceKept{};
    instance_ties_ = tie_weighing_instances(desc_, shared_faces_, merged_, coincidence_kept_);
    gathers_faces_ = std::find(instance_ties_.begin(), instance_ties_.end(), char{1}) != instance_ties_.end();
    mesh_ties_.assign(desc_.meshes.size(), gathers_faces_ ? 1 : 0);
    ties_stale_ = false;
    // Faces between cells of one medium are not traced (scene/shared_medium_faces.hpp); a merged cell's pattern
    // names its own (scene/merged_instances.hpp).
    mesh_faces_.assign(desc_.meshes.size(), TracedFaces{});
    for (size_t i = 0; i < desc_.meshes.size() && i < shared_faces_.size(); ++i)
        mesh_faces_[i] = traced_faces(desc_.meshes[i].indices.size(), &shared_faces_[i]);
    pattern_faces_.assign(merged_.patterns.size(), TracedFaces{});
    for (size_t p = 0; p < merged_.patterns.size(); ++p)
        pattern_faces_[p] = traced_faces(desc_.meshes[static_cast<size_t>(merged_.patterns[p].mesh)].indices.size(),
                                         &merged_.patterns[p].flags);
    prim_maps_.assign(desc_.instances.size(), nullptr);
    for (size_t i = 0; i < desc_.instances.size(); ++i) {
        const int32_t pattern = i < merged_.pattern.size() ? merged_.pattern[i] : -1;
        prim_maps_[i] = pattern >= 0 ? pattern_faces_[static_cast<size_t>(pattern)].map()
                                     : mesh_faces_[static_cast<size_t>(desc_.instances[i].mesh_id)].map();
    }
    // Where every structure traces all its faces, no candidate reads a map (a forest's would be a miss each).
    if (std::none_of(prim_maps_.begin(), prim_maps_.end(), [](const uint32_t* m) { return m != nullptr; }))
        prim_maps_.clear();
    // Meshes traced only in world space need no scene of their own.
    mesh_scenes_.assign(desc_.meshes.size(), nullptr);
    for (size_t i = 0; i < desc_.meshes.size(); ++i) {
        if (world_space_[i]) continue;
        mesh_scenes_[i] = new_scene(device_);
        const std::array<double, 3>& c = placement_.mesh_centres[i];
        if (c[0] == 0.0 && c[1] == 0.0 && c[2] == 0.0) {
            attach_mesh(mesh_scenes_[i], i, &desc_.meshes[i].vertices.data()->x, mesh_ties_[i], mesh_faces_[i]);
        } else {
            const std::vector<Vec3f> v = traced_mesh_vertices(desc_, static_cast<int32_t>(i), c);
            attach_mesh(mesh_scenes_[i], i, &v.data()->x, mesh_ties_[i], mesh_faces_[i]);
        }
        commit_scene(mesh_scenes_[i]);
    }
    // Merged cells: one scene per pattern of faces left out, over its mesh's vertices as the mesh's scene holds them.
    pattern_scenes_.assign(merged_.patterns.size(), nullptr);
    for (size_t p = 0; p < merged_.patterns.size(); ++p) {
        const size_t i = static_cast<size_t>(merged_.patterns[p].mesh);
        if (world_space_[i]) continue;
        pattern_scenes_[p] = new_scene(device_);
        const std::array<double, 3>& c = placement_.mesh_centres[i];
        if (c[0] == 0.0 && c[1] == 0.0 && c[2] == 0.0) {
            attach_mesh(pattern_scenes_[p], i, &desc_.meshes[i].vertices.data()->x, mesh_ties_[i], pattern_faces_[p]);
        } else {
            const std::vector<Vec3f> v = traced_mesh_vertices(desc_, static_cast<int32_t>(i), c);
            attach_mesh(pattern_scenes_[p], i, &v.data()->x, mesh_ties_[i], pattern_faces_[p]);
        }
        commit_scene(pattern_scenes_[p]);
    }
    // The vertex normals of each placed mesh that has them and the corners of each placed mesh, triangle by
    // triangle (offset -1: none); then the vertex normals of each instance traced in world space, placed.
    mesh_normals_at_ = per_triangle_corners(desc_, &MeshRecord::normals, triangle_normals_);
    const std::vector<int64_t>& normals_at = mesh_normals_at_;
    mesh_corners_at_ = per_triangle_corners(desc_, &MeshRecord::vertices, triangle_corners_);
    const std::vector<int64_t>& corners_at = mesh_corners_at_;
    // The corners of re-centred meshes as their scenes hold them.
    for (size_t m = 0; m < desc_.meshes.size(); ++m) {
        const std::array<double, 3>& c = placement_.mesh_centres[m];
        if (corners_at[m] < 0 || (c[0] == 0.0 && c[1] == 0.0 && c[2] == 0.0)) continue;
        const std::vector<Vec3f> v = traced_mesh_vertices(desc_, static_cast<int32_t>(m), c);
        fill_corners(desc_.meshes[m], v.data(), triangle_corners_.data() + corners_at[m]);
    }
    std::vector<int64_t> placed_normals_at(desc_.instances.size(), -1), placed_corners_at(desc_.instances.size(), -1);
    // Each world-space copy's vertices in the traced frame, until its geometry holds them.
    std::vector<std::vector<float>> copies(desc_.instances.size());
    for (size_t i = 0; i < desc_.instances.size(); ++i) {
        const InstanceRecord& r = desc_.instances[i];
        if (!world_space_[static_cast<size_t>(r.mesh_id)]) continue;
        copies[i] = traced_copy(i);
        const size_t n = 9 * desc_.meshes[static_cast<size_t>(r.mesh_id)].indices.size();
        if (corners_at[static_cast<size_t>(r.mesh_id)] >= 0) {
            placed_corners_at[i] = static_cast<int64_t>(triangle_corners_.size());
            triangle_corners_.resize(triangle_corners_.size() + n);
            place_corners(i, copies[i], placed_corners_at[i]);
        }
        if (normals_at[static_cast<size_t>(r.mesh_id)] < 0) continue;
        placed_normals_at[i] = static_cast<int64_t>(triangle_normals_.size());
        triangle_normals_.resize(triangle_normals_.size() + n);
        place_normals(i, normals_at[static_cast<size_t>(r.mesh_id)], placed_normals_at[i]);
    }
    const size_t n_normals = triangle_normals_.size();
    decode_rows_.reserve(desc_.instances.size());
    point_rows_.reserve(desc_.instances.size());
    int64_t running = 0;
    for (size_t i = 0; i < desc_.instances.size(); ++i) {
        InstanceRecord& r = desc_.instances[i];
        const bool world = world_space_[static_cast<size_t>(r.mesh_id)];
        const int32_t pattern = i < merged_.pattern.size() ? merged_.pattern[i] : -1;
        const TracedFaces& faces = pattern >= 0 ? pattern_faces_[static_cast<size_t>(pattern)]
                                                : mesh_faces_[static_cast<size_t>(r.mesh_id)];
        Geometry g = world ? nullptr
                           : new_instance_geometry(device_, pattern >= 0 ? pattern_scenes_[static_cast<size_t>(pattern)]
                                                                         : mesh_scenes_[static_cast<size_t>(r.mesh_id)]);
        if (world) {
            g = attach_mesh(top_, static_cast<size_t>(r.mesh_id), copies[i].data(), instance_ties_[i], faces);
            std::vector<float>().swap(copies[i]);
        } else {
            float cm[16];
            to_col_major(placement_.transforms[i], cm);
            set_instance_transform(g, cm);
            commit_geometry(g);
            attach_geometry(top_, g);
            release_geometry(g);
        }
        r.geometry_id = static_cast<int32_t>(i);  // attached in order: a hit's geometry or instance id is its index
        const MeshRecord& m = desc_.meshes[static_cast<size_t>(r.mesh_id)];
        if (running > std::numeric_limits<int32_t>::max())
            throw std::length_error("n_primitives exceeds native device indexing");
        InstanceDecodeRow row{};
        // Embree reports the geometric normal of a world-space triangle in world space.
        row.normal_cofactors = world ? NormalCofactors{} : normal_cofactors(r.transform);
        row.material_id = m.material_id;
        row.primitive_offset = static_cast<int32_t>(running);
        const int64_t at = world && placed_normals_at[i] >= 0 ? placed_normals_at[i] : normals_at[static_cast<size_t>(r.mesh_id)];
        if (at >= 0) {
            row.shading_triangles = static_cast<uint32_t>(m.indices.size());
            row.triangle_normals = triangle_normals_.data() + at;
            if (n_normals <= size_t{std::numeric_limits<int32_t>::max()})
                row.triangle_normals_at = static_cast<uint32_t>(at);
        }
        decode_rows_.push_back(row);
        InstancePointRow prow{};
        static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        std::copy_n(world ? kIdentity : placement_.transforms[i].data(), 12, prow.transform);
        prow.translation_only = translation_only(prow.transform);
        const int64_t corners = world ? placed_corners_at[i] : corners_at[static_cast<size_t>(r.mesh_id)];
        prow.triangle_corners = corners >= 0 ? triangle_corners_.data() + corners : nullptr;
        point_rows_.push_back(prow);
        running += static_cast<int64_t>(m.indices.size());
    }
    if (running > std::numeric_limits<int32_t>::max())
        throw std::length_error("n_primitives exceeds native device indexing");
    commit_scene(top_);
    is_built_ = true;
}

// Attaches mesh i to scene s as a triangle geometry of the vertices xyz (three floats each, one per vertex of the
// mesh: its own, re-centred, or a world-space copy's) and the triangles `faces` keeps, with the tie filter or
// without; returns the geometry (released; owned by the scene).
Geometry EmbreeSceneManager::attach_mesh(Scene s, size_t i, const float* xyz, bool ties, const TracedFaces& faces) {
    const MeshRecord& mesh = desc_.meshes[i];
    static_assert(sizeof(Int3) == 3 * sizeof(unsigned), "Int3 is three indices");
    const std::vector<Int3> traced = faces.all ? std::vector<Int3>{} : kept_triangles(mesh, faces);
    const std::vector<Int3>& tris = faces.all ? mesh.indices : traced;
    Geometry g = new_placed_triangle_geometry(device_, xyz, mesh.vertices.size(), 3,
                                              reinterpret_cast<const unsigned*>(tris.data()), tris.size(), 3, nullptr,
                                              ties);
    attach_geometry(s, g);
    release_geometry(g);
    return g;
}

// The vertex normals of instance i's mesh (from `from` in triangle_normals_) carried to world space at `to`.
void EmbreeSceneManager::place_normals(size_t i, int64_t from, int64_t to) {
    const InstanceRecord& r = desc_.instances[i];
    const NormalCofactors c = normal_cofactors(r.transform);
    const size_t n = 3 * desc_.meshes[static_cast<size_t>(r.mesh_id)].indices.size();
    for (size_t k = 0; k < n; ++k) {
        const float* a = triangle_normals_.data() + from + 3 * k;
        const Vec3f w = apply_normal_cofactors(c, Vec3f{a[0], a[1], a[2]});
        float* b = triangle_normals_.data() + to + 3 * k;
        b[0] = w.x, b[1] = w.y, b[2] = w.z;
    }
}

// The corners of instance i's world-space copy (its traced vertices `placed`) at `to`, triangle by triangle: the
// floats its geometry holds.
void EmbreeSceneManager::place_corners(size_t i, const std::vector<float>& placed, int64_t to) {
    const MeshRecord& m = desc_.meshes[static_cast<size_t>(desc_.instances[i].mesh_id)];
    float* b = triangle_corners_.data() + to;
    for (const Int3& tri : m.indices)
        for (const int32_t v : {tri.x, tri.y, tri.z})
            for (int a = 0; a < 3; ++a) *b++ = placed[3 * static_cast<size_t>(v) + a];
}

void EmbreeSceneManager::compute_scene_bounds() {
    place_sif_bounds();
    user_bounds_ = scene_instance_box_bounds(desc_);
    const auto [lo, hi] = traced_box_bounds(placement_, desc_);
    bounds_[0] = hi.z;
    bounds_[1] = lo.z;
    bounds_[2] = lo.x;
    bounds_[3] = hi.x;
    bounds_[4] = lo.y;
    bounds_[5] = hi.y;
    tie_reach_size_ = tie_reach_size(placement_, desc_, world_space_);
}

void EmbreeSceneManager::build() {
    assert_mutable();
    orient_medium_boundaries(desc_);
    build_embree_scenes();
    built_geometry_ = built_geometry_of(desc_);
    guard_.set_added_since_build(false);
    compute_scene_bounds();
    crowns_kept_ = CrownsKept{};
    crowns_ = medium_crowns_kept(desc_, crowns_kept_, &merged_);
    guard_.set_moves_pending(false);
    ++geometry_build_revision_;
}

void EmbreeSceneManager::refit_ias() {
    assert_mutable();
    if (!is_built_) throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    // A moved cell changes which cells are merged and which faces they leave out: the scenes are built again.
    if (merged_cells_changed()) {
        build_embree_scenes();
        compute_scene_bounds();
        crowns_ = medium_crowns_kept(desc_, crowns_kept_, &merged_);
        guard_.set_moves_pending(false);
        ++geometry_build_revision_;
        return;
    }
    if (ties_stale_) update_tie_filters();
    // The frame follows the moved instances; the meshes' scenes keep their centres.
    TracedPlacement moved = traced_placement(desc_, &placement_.mesh_centres);
    const bool reframed = moved.frame != placement_.frame;
    // Cells whose lattice point moved are placed again (their lattice follows the cells); the others keep theirs.
    const std::vector<std::array<double, 3>> was = std::move(placement_.lattice_translations);
    placement_ = std::move(moved);
    place_merged_cells(placement_, merged_, desc_);
    frame_tiled_ = tiling_active(desc_.repetitive);
    for (size_t i = 0; i < point_rows_.size(); ++i)
        if (reframed || lattice_point_moved(was, placement_.lattice_translations, i)) place_instance(i);
    merged_packed_ = pack_merged_media(merged_, placement_.frame);
    commit_scene(top_);
    compute_scene_bounds();
    // Crowns moved apart are two; moved together, one.
    crowns_ = medium_crowns_kept(desc_, crowns_kept_, &merged_);
    guard_.set_moves_pending(false);
    ++geometry_build_revision_;
}

// Marks the scene built over the Embree scenes of the last build; without them there is nothing to trace.
void EmbreeSceneManager::build_reuse_gas() {
    assert_mutable();
    if (!top_) throw std::runtime_error("Embree: no acceleration structures to reuse; call build first");
    check_reuse_of_build(desc_, built_geometry_);
    if (merged_cells_changed()) {
        build_embree_scenes();
        compute_scene_bounds();
    }
    merged_packed_ = pack_merged_media(merged_, placement_.frame);
    crowns_ = medium_crowns_kept(desc_, crowns_kept_, &merged_);
    is_built_ = true;
}

// Whether the merged cells of the scene as it stands differ from those built (which then stay as found);
// the lattices follow the instances either way, re-packed by the caller in the frame it places.
bool EmbreeSceneManager::merged_cells_changed() {
    MergedInstances now = merged_instances(desc_);
    const bool changed = !traces_alike(now, merged_);
    merged_ = std::move(now);
    return changed;
}

void EmbreeSceneManager::clear_for_reuse() {
    assert_mutable();
    clear_description_for_reuse(desc_);
    // What the finders kept was of the meshes cleared.
    coincidence_kept_ = CoincidenceKept{};
    crowns_kept_ = CrownsKept{};
}

int64_t EmbreeSceneManager::total_triangles() const { return scene_mesh_triangle_count(desc_); }

int64_t EmbreeSceneManager::n_primitives() const { return scene_primitive_count(desc_); }

std::vector<int64_t> EmbreeSceneManager::instance_triangle_counts() const {
    return scene_instance_triangle_counts(desc_);
}

std::vector<int64_t> EmbreeSceneManager::get_instance_primitive_offsets() const {
    return scene_instance_primitive_offsets(desc_);
}

std::vector<PrimitiveGeometryRow> EmbreeSceneManager::primitive_geometry() const {
    return build_primitive_geometry(desc_.meshes, desc_.instances);
}

std::vector<PrimitiveGeometryRow> EmbreeSceneManager::traced_primitive_geometry() const {
    return traced_primitive_rows(placement_, desc_);
}

std::vector<float> EmbreeSceneManager::get_primitive_areas() const {
    return scene_primitive_areas(desc_.meshes, desc_.instances);
}

std::vector<int32_t> EmbreeSceneManager::get_primitive_mat_ids() const {
    return scene_primitive_material_ids(desc_.meshes, desc_.instances);
}

int32_t EmbreeSceneManager::add_material(int32_t type, int32_t offset, const std::vector<float>& scalar_params) {
    assert_mutable();
    return add_material_record(desc_, type, offset, scalar_params);
}

void EmbreeSceneManager::set_num_bands(int32_t n) {
    assert_mutable();
    if (n < 1) throw std::invalid_argument("num_bands must be positive");
    desc_.num_bands = n;
}

void EmbreeSceneManager::set_optical_turbid_media(const std::vector<float>& lad, const std::vector<int32_t>& types,
                                                  const std::vector<int32_t>& orientations,
                                                  const std::vector<float>& lengths,
                                                  const std::vector<int32_t>& material_medium_ids) {
    assert_mutable();
    set_description_optical_turbid_media(desc_, lad, types, orientations, lengths, material_medium_ids);
    if (!is_built_) return;
    // Which faces are left out of the traced scenes follows which meshes are media.
    if (shared_medium_faces(desc_) != shared_faces_ || merged_cells_changed()) {
        build_embree_scenes();
        compute_scene_bounds();
        guard_.set_moves_pending(false);
    }
    merged_packed_ = pack_merged_media(merged_, placement_.frame);
    crowns_ = medium_crowns_kept(desc_, crowns_kept_, &merged_);
}

const OpticalTurbidMedium& EmbreeSceneManager::optical_turbid_medium(int32_t i) const {
    if (i < 0 || i >= num_optical_turbid_media()) throw std::out_of_range("optical turbid medium id is out of range");
    return desc_.optical_turbid_media[static_cast<size_t>(i)];
}

void EmbreeSceneManager::update_emitter_direction(Vec3f direction) {
    assert_mutable();
    set_description_emitter_direction(desc_, direction);
}

void EmbreeSceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    assert_mutable();
    set_description_thermal_mode(desc_, enabled, std::move(wavelengths));
}

void EmbreeSceneManager::set_primitive_temperatures(std::vector<float> t) {
    assert_mutable();
    set_description_primitive_temperatures(desc_, std::move(t), NativeBackend::embree);
}

void EmbreeSceneManager::set_primitive_emissivities(std::vector<float> e) {
    assert_mutable();
    set_description_primitive_emissivities(desc_, std::move(e), NativeBackend::embree);
}

void EmbreeSceneManager::set_primitive_sif_spectra(std::vector<float> s, int32_t n_sif_bands) {
    assert_mutable();
    set_description_primitive_sif_spectra(desc_, std::move(s), n_sif_bands, NativeBackend::embree);
}

void EmbreeSceneManager::set_instance_turbid_thermal_state(std::vector<float> t_sunlit, std::vector<float> t_shaded,
                                                           std::vector<float> sunlit_fraction,
                                                           std::vector<float> emissivity) {
    assert_mutable();
    set_description_instance_turbid_thermal_state(desc_, std::move(t_sunlit), std::move(t_shaded),
                                                  std::move(sunlit_fraction), std::move(emissivity),
                                                  NativeBackend::embree);
}

void EmbreeSceneManager::clear_instance_turbid_thermal_state() {
    assert_mutable();
    clear_description_instance_turbid_thermal_state(desc_);
}

void EmbreeSceneManager::set_instance_sif_spectra(std::vector<float> s, int32_t n_sif_bands) {
    assert_mutable();
    set_description_instance_sif_spectra(desc_, std::move(s), n_sif_bands, NativeBackend::embree);
}

void EmbreeSceneManager::set_instance_sif_source_fields(std::vector<float> spatial, std::vector<float> orientation,
                                                        std::vector<float> joint, std::vector<float> direct_joint,
                                                        std::vector<float> bounds_min, std::vector<float> bounds_max,
                                                        std::vector<int32_t> grid_dims, int32_t b, int32_t c,
                                                        int32_t theta_bins, int32_t phi_bins) {
    assert_mutable();
    set_description_instance_sif_source_fields(
        desc_,
        InstanceSifSourceFields{std::move(spatial), std::move(orientation), std::move(joint), std::move(direct_joint),
                                std::move(bounds_min), std::move(bounds_max), std::move(grid_dims), b, c, theta_bins,
                                phi_bins},
        NativeBackend::embree);
    place_sif_bounds();
}

void EmbreeSceneManager::clear_instance_sif_source_fields() {
    assert_mutable();
    clear_description_instance_sif_source_fields(desc_);
    place_sif_bounds();
}

// The SIF source fields' grid boxes in the traced frame, where the walks look their collisions up.
void EmbreeSceneManager::place_sif_bounds() {
    for (int k = 0; k < 2; ++k) {
        const std::vector<float>& user = desc_.sif_fields[4 + k];
        std::vector<float>& traced = traced_sif_bounds_[k];
        traced.resize(user.size());
        for (size_t i = 0; i < user.size(); ++i)
            traced[i] = static_cast<float>(user[i] - placement_.frame.origin[i % 3]);
    }
}

void EmbreeSceneManager::validate_references(bool reads_sun, bool reads_sky, bool image_run) const {
    validate_description_references(desc_, NativeBackend::embree, reads_sun, reads_sky, image_run);
}

// ---- Ray queries -------------------------------------------------------------------------------

namespace {

std::atomic<bool> g_query_timing{false};
thread_local uint64_t t_query_ticks = 0;
std::mutex g_kinds_mutex;
QueryKindCounts g_query_kinds;  // of the threads that have ended
// A thread's counts, added to the totals when it ends.
struct ThreadKindCounts {
    QueryKindCounts c;
    ~ThreadKindCounts() {
        std::lock_guard<std::mutex> lock(g_kinds_mutex);
        for (int k = 0; k < kQueryKinds; ++k) {
            g_query_kinds.calls[k] += c.calls[k];
            g_query_kinds.rays[k] += c.rays[k];
            g_query_kinds.ticks[k] += c.ticks[k];
        }
    }
};
thread_local ThreadKindCounts t_kinds;
thread_local bool t_next_tiles = false;

// Adds the ticks of its scope to the calling thread's query time when timing is on.
struct QueryTimer {
    uint64_t t0 = 0;
    int kind = 0;
    QueryTimer(int k, const int* valid = nullptr, int w = 1) : kind(k) {
        if (!g_query_timing.load(std::memory_order_relaxed)) return;
        t_kinds.c.calls[k] += 1;
        int n = valid ? 0 : 1;
        if (valid)
            for (int i = 0; i < w; ++i) n += valid[i] != 0;
        t_kinds.c.rays[k] += static_cast<uint64_t>(n);
        t0 = tick_count();
    }
    ~QueryTimer() {
        if (!t0) return;
        const uint64_t dt = tick_count() - t0;
        t_query_ticks += dt;
        t_kinds.c.ticks[kind] += dt;
    }
};

}  // namespace

void set_query_timing(bool on) { g_query_timing.store(on); }
uint64_t query_ticks() { return t_query_ticks; }
QueryKindCounts query_kind_counts() {
    std::lock_guard<std::mutex> lock(g_kinds_mutex);
    return g_query_kinds;
}
uint64_t tick_count() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

namespace {
// The tie window's size of a hit on triangle prim of instance inst (rows: the scene's point rows).
float point_row_hit_size(unsigned inst, unsigned prim, const void* rows) {
    const auto& r = *static_cast<const std::vector<InstancePointRow>*>(rows);
    return inst < r.size() ? instance_triangle_size(r[inst], prim) : 0.0f;
}
}  // namespace

float EmbreeSceneManager::hit_tie_depth(unsigned inst, unsigned prim, float t, Vec3f d, Vec3f ng) const {
    return tie_depth(instance_triangle_size(point_rows_[inst], prim), tie_reach_size_, t, d, ng);
}

SurfaceHit EmbreeSceneManager::trace_closest_hit(Vec3f o, Vec3f d, float t_min, float t_max,
                                                 const FacesAtPoint* skip, WindowCandidates* window) const {
    SurfaceHit h;
    trace_closest_raw(o, d, t_min, t_max, skip, window, h);
    // The walks name a merged cell by its group's key.
    if (h.hit) h.instance_id = merged_key(merged(), h.instance_id);
    return h;
}

// The closest hit naming the instance whose face it is.
void EmbreeSceneManager::trace_closest_raw(Vec3f o, Vec3f d, float t_min, float t_max, const FacesAtPoint* skip,
                                           WindowCandidates* window, SurfaceHit& h) const {
    RayHit rh{};
    rh.ray.org_x = o.x;
    rh.ray.org_y = o.y;
    rh.ray.org_z = o.z;
    rh.ray.dir_x = d.x;
    rh.ray.dir_y = d.y;
    rh.ray.dir_z = d.z;
    rh.ray.tnear = t_min;
    rh.ray.tfar = t_max;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.flags = 0;
    rh.ray.time = 0.0f;
    rh.hit.geomID = kInvalidGeometryId;
    rh.hit.instID[0] = kInvalidGeometryId;
    {
        QueryTimer timer(kQueryHit1);
        intersect1(top_, rh, nullptr, nullptr, true, skip, window, point_row_hit_size, &point_rows_, merged(),
                   tie_reach_size_, prim_maps_.data(), static_cast<unsigned>(prim_maps_.size()));
    }
    decode_hit(d, t_max, rh.ray.tfar, rh.hit.geomID, hit_instance_id(rh), rh.hit.primID, rh.hit.u, rh.hit.v,
               Vec3f{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z}, h);
}

SurfaceHit EmbreeSceneManager::trace_closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& f) const {
    SurfaceHit h;
    if (take_face_ahead(f, f.ahead, o, d, h)) return h;
    // Faces share a point only where triangles may coincide, and only walks through media cross them.
    if (!gathers_faces_ || optical_turbid_media().empty())
        return trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax, f.count > 0 ? &f : nullptr);
    WindowCandidates window;
    h = trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax, f.count > 0 ? &f : nullptr, &window);
    // Only a medium face is crossed where it lies: past a surface the walk leaves its point, and the record with it.
    const auto& media_of = desc_.material_medium_ids;
    const bool crossed = h.hit && h.material_id >= 0 && static_cast<size_t>(h.material_id) < media_of.size() &&
                         media_of[static_cast<size_t>(h.material_id)] >= 0;
    f.ahead.count = window.n < 0 || !crossed ? -1 : 0;
    for (int i = 0; i < window.n && crossed; ++i) {
        if (window.t[i] > window.reach) continue;
        SurfaceHit c;
        decode_hit(d, kClosestHitTMax, window.t[i], 0, window.instance[i], window.primitive[i], window.u[i], window.v[i],
                   Vec3f{window.ng[i][0], window.ng[i][1], window.ng[i][2]}, c);
        c.instance_id = merged_key(merged(), c.instance_id);
        gather_face_ahead(f.ahead, c);
    }
    settle_faces_ahead(f.ahead, h, o, d);
    return h;
}

void EmbreeSceneManager::decode_hit(Vec3f d, float t_max, float t, unsigned geom_id, unsigned inst,
                                    unsigned prim_id, float u, float v, Vec3f ng_obj, SurfaceHit& h) const {
    h = SurfaceHit{};
    h.t = t_max;
    if (geom_id == kInvalidGeometryId) return;
    if (inst == kInvalidGeometryId || inst >= decode_rows_.size()) return;
    const InstanceDecodeRow& row = decode_rows_[inst];
    h.hit = 1;
    h.t = t;
    // The triangle's vertex normals are read before its corners, with little work between, so that the two
    // fetches (each often a cache miss in large scenes) overlap.
    Vec3f ng = normalize(apply_normal_cofactors(row.normal_cofactors, ng_obj));
    Vec3f ns = ng;
    if (prim_id < row.shading_triangles) {
        const float* n = row.triangle_normals + 9 * size_t{prim_id};
        const Vec3f a{n[0], n[1], n[2]}, b{n[3], n[4], n[5]}, c{n[6], n[7], n[8]};
        ns = normalize(apply_normal_cofactors(row.normal_cofactors, interpolate_normal(a, b, c, u, v)));
    }
    h.is_back_face = dot(ng, d) > 0.0f ? 1 : 0;
    if (h.is_back_face) ng = -ng;
    if (dot(ns, ng) < 0.0f) ns = -ns;
    h.normal = ns;
    h.geometric_normal = ng;
    const SurfacePoint sp = instance_surface_point(point_rows_[inst], prim_id, u, v);
    h.position = sp.position;
    h.position_error =
        gathers_faces_ ? tied_point_error(sp.error, hit_tie_depth(inst, prim_id, t, d, ng), ng) : sp.error;
    h.instance_id = static_cast<int32_t>(inst);
    h.primitive_id = static_cast<int32_t>(prim_id);
    h.material_id = row.material_id;
    h.global_primitive_id = row.primitive_offset + h.primitive_id;
}

template <int W>
void EmbreeSceneManager::intersect_packet_raw(const bool* active, const Vec3f* o, const Vec3f* d, float t_min,
                                              float t_max, typename Packet<W>::RayHit& rh, bool coherent) const {
    alignas(64) int valid[W];
    bool any = false;
    for (int k = 0; k < W; ++k) {
        valid[k] = set_packet_ray(rh.ray, k, active[k], o[k].x, o[k].y, o[k].z, d[k].x, d[k].y, d[k].z, t_min, t_max);
        any |= valid[k] != 0;
        rh.hit.geomID[k] = kInvalidGeometryId;
        rh.hit.instID[0][k] = kInvalidGeometryId;
    }
    if (any) intersect_filled_packet<W>(valid, rh, coherent);
}

template <int W>
void EmbreeSceneManager::intersect_filled_packet(const int* valid, typename Packet<W>::RayHit& rh, bool coherent) const {
    QueryTimer timer(coherent ? kQueryHitCoherent : kQueryHitPacket, valid, W);
    intersect_packet<W>(valid, top_, rh, native_packet_width_, coherent, point_row_hit_size, &point_rows_,
                        tie_reach_size_, prim_maps_.data(), static_cast<unsigned>(prim_maps_.size()));
}

template <int W>
void EmbreeSceneManager::occluded_periodic_filled_packet(const int* valid, typename Packet<W>::Ray& r, int m,
                                                         float t_max, bool* out) const {
    bool any = false;
    for (int k = 0; k < W; ++k) any |= valid[k] != 0;
    if (any) {
        QueryTimer timer(kQueryOccludedPacket, valid, W);
        embree::occluded_packet<W>(valid, top_, r, native_packet_width_);
    }
    const bool tiled = tiling_active(desc_.repetitive);
    for (int k = 0; k < m; ++k) {
        out[k] = valid[k] && r.tfar[k] < 0.0f;
        if (tiled && !out[k])
            out[k] = occluded_beyond_tile(Vec3f{r.org_x[k], r.org_y[k], r.org_z[k]},
                                          Vec3f{r.dir_x[k], r.dir_y[k], r.dir_z[k]}, t_max);
    }
}

template <int W>
void EmbreeSceneManager::trace_closest_hits(const bool* active, const Vec3f* o, const Vec3f* d, float t_min,
                                            float t_max, SurfaceHit* out, bool coherent) const {
    alignas(64) typename Packet<W>::RayHit rh;
    intersect_packet_raw<W>(active, o, d, t_min, t_max, rh, coherent);
    for (int k = 0; k < W; ++k)
        if (active[k]) {
            decode_hit(d[k], t_max, rh.ray.tfar[k], rh.hit.geomID[k], rh.hit.instID[0][k], rh.hit.primID[k],
                       rh.hit.u[k], rh.hit.v[k], Vec3f{rh.hit.Ng_x[k], rh.hit.Ng_y[k], rh.hit.Ng_z[k]}, out[k]);
            if (out[k].hit) out[k].instance_id = merged_key(merged(), out[k].instance_id);
        }
}

template <int W>
void EmbreeSceneManager::occluded_packet(const bool* active, const Vec3f* o, const Vec3f* d, float t_max,
                                         bool* out) const {
    alignas(64) typename Packet<W>::Ray r;
    alignas(64) int valid[W];
    bool any = false;
    for (int k = 0; k < W; ++k) {
        valid[k] = set_packet_ray(r, k, active[k], o[k].x, o[k].y, o[k].z, d[k].x, d[k].y, d[k].z, kClosestHitTMin,
                                  t_max);
        any |= valid[k] != 0;
    }
    if (any) {
        QueryTimer timer(kQueryOccludedPacket, valid, W);
        embree::occluded_packet<W>(valid, top_, r, native_packet_width_);
    }
    for (int k = 0; k < W; ++k)
        if (active[k]) out[k] = valid[k] && r.tfar[k] < 0.0f;
}

template <int W>
void EmbreeSceneManager::occluded_periodic_packet(const bool* active, const Vec3f* o, const Vec3f* d, float t_max,
                                                  bool* out) const {
    occluded_packet<W>(active, o, d, t_max, out);
    if (!tiling_active(desc_.repetitive)) return;
    for (int k = 0; k < W; ++k)
        if (active[k] && !out[k]) out[k] = occluded_beyond_tile(o[k], d[k], t_max);
}

void EmbreeSceneManager::occluded_rays(int32_t width, const bool* active, const Vec3f* o, const Vec3f* d, int64_t n,
                                       float t_max, bool* out) const {
    constexpr int kWidest = 16;
    for (int64_t start = 0; start < n; start += width) {
        const int m = static_cast<int>(std::min<int64_t>(width, n - start));
        if (width == 1) {
            if (active[start]) out[start] = occluded(o[start], d[start], t_max);
            continue;
        }
        bool lane_active[kWidest] = {};
        bool lane_out[kWidest];
        Vec3f lane_o[kWidest], lane_d[kWidest];
        for (int k = 0; k < m; ++k) {
            lane_active[k] = active[start + k];
            lane_o[k] = o[start + k];
            lane_d[k] = d[start + k];
        }
        if (width == 4) occluded_packet<4>(lane_active, lane_o, lane_d, t_max, lane_out);
        else if (width == 8) occluded_packet<8>(lane_active, lane_o, lane_d, t_max, lane_out);
        else occluded_packet<16>(lane_active, lane_o, lane_d, t_max, lane_out);
        for (int k = 0; k < m; ++k)
            if (lane_active[k]) out[start + k] = lane_out[k];
    }
}

int32_t EmbreeSceneManager::resolve_packet_width(int32_t requested) const {
    if (requested != 0 && requested != 1 && requested != 4 && requested != 8 && requested != 16)
        throw std::invalid_argument("packet width must be 0, 1, 4, 8 or 16");
    return requested > 0 ? requested : native_packet_width_;
}

template void EmbreeSceneManager::intersect_filled_packet<4>(const int*, Packet<4>::RayHit&, bool) const;
template void EmbreeSceneManager::intersect_filled_packet<8>(const int*, Packet<8>::RayHit&, bool) const;
template void EmbreeSceneManager::intersect_filled_packet<16>(const int*, Packet<16>::RayHit&, bool) const;
template void EmbreeSceneManager::occluded_periodic_filled_packet<4>(const int*, Packet<4>::Ray&, int, float,
                                                                     bool*) const;
template void EmbreeSceneManager::occluded_periodic_filled_packet<8>(const int*, Packet<8>::Ray&, int, float,
                                                                     bool*) const;
template void EmbreeSceneManager::occluded_periodic_filled_packet<16>(const int*, Packet<16>::Ray&, int, float,
                                                                      bool*) const;
template void EmbreeSceneManager::trace_closest_hits<4>(const bool*, const Vec3f*, const Vec3f*, float, float,
                                                        SurfaceHit*, bool) const;
template void EmbreeSceneManager::trace_closest_hits<8>(const bool*, const Vec3f*, const Vec3f*, float, float,
                                                        SurfaceHit*, bool) const;
template void EmbreeSceneManager::trace_closest_hits<16>(const bool*, const Vec3f*, const Vec3f*, float, float,
                                                         SurfaceHit*, bool) const;
template void EmbreeSceneManager::intersect_packet_raw<4>(const bool*, const Vec3f*, const Vec3f*, float, float,
                                                          Packet<4>::RayHit&, bool) const;
template void EmbreeSceneManager::occluded_packet<4>(const bool*, const Vec3f*, const Vec3f*, float, bool*) const;
template void EmbreeSceneManager::intersect_packet_raw<8>(const bool*, const Vec3f*, const Vec3f*, float, float,
                                                          Packet<8>::RayHit&, bool) const;
template void EmbreeSceneManager::occluded_packet<8>(const bool*, const Vec3f*, const Vec3f*, float, bool*) const;
template void EmbreeSceneManager::intersect_packet_raw<16>(const bool*, const Vec3f*, const Vec3f*, float, float,
                                                          Packet<16>::RayHit&, bool) const;
template void EmbreeSceneManager::occluded_packet<16>(const bool*, const Vec3f*, const Vec3f*, float, bool*) const;
template void EmbreeSceneManager::occluded_periodic_packet<4>(const bool*, const Vec3f*, const Vec3f*, float,
                                                              bool*) const;
template void EmbreeSceneManager::occluded_periodic_packet<8>(const bool*, const Vec3f*, const Vec3f*, float,
                                                              bool*) const;
template void EmbreeSceneManager::occluded_periodic_packet<16>(const bool*, const Vec3f*, const Vec3f*, float,
                                                               bool*) const;

bool EmbreeSceneManager::occluded(Vec3f o, Vec3f d, float t_max) const {
    Ray r{};
    r.org_x = o.x;
    r.org_y = o.y;
    r.org_z = o.z;
    r.dir_x = d.x;
    r.dir_y = d.y;
    r.dir_z = d.z;
    r.tnear = kClosestHitTMin;
    r.tfar = t_max;
    r.mask = 0xFFFFFFFFu;
    QueryTimer timer(t_next_tiles ? kQueryOccludedNextTiles : kQueryOccluded1);
    return occluded1(top_, r);
}

std::pair<float, int> EmbreeSceneManager::tile_wall_distance(Vec3f o, Vec3f d) const {
    const TileWall w = vexa::tile_wall_distance(desc_.repetitive, o, d);
    return {w.distance, w.axis};
}

namespace {

// The scene as the shared shadow-ray and enclosing-media queries ask for it.
struct SceneQueries {
    const EmbreeSceneManager* scene;

    SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return scene->trace_closest_skipping(o, d, faces);
    }
    int32_t material_medium(int32_t mat) const {
        const auto& ids = scene->material_medium_ids();
        const int32_t k = (mat >= 0 && static_cast<size_t>(mat) < ids.size()) ? ids[static_cast<size_t>(mat)] : -1;
        return k >= 0 && k < scene->num_optical_turbid_media() ? k : -1;
    }
    const OpticalTurbidMedium* media() const { return scene->optical_turbid_media().data(); }
    const RepetitiveConfig& rep() const { return scene->repetitive_config(); }
    bool beyond_heights(Vec3f o, Vec3f d) const { return scene->beyond_height_range(o, d); }
    bool occluded(Vec3f o, Vec3f d, float t_max) const { return scene->occluded(o, d, t_max); }
};

}  // namespace

bool EmbreeSceneManager::occluded_periodic(Vec3f o, Vec3f d, float t_max) const {
    return occluded(o, d, t_max) || occluded_beyond_tile(o, d, t_max);
}

// The part of a periodic shadow ray in the tiles after the first.
bool EmbreeSceneManager::occluded_beyond_tile(Vec3f o, Vec3f d, float t_max) const {
    t_next_tiles = true;
    const bool r = occluded_in_next_tiles(SceneQueries{this}, o, d, t_max);
    t_next_tiles = false;
    return r;
}

ActiveMediaSet EmbreeSceneManager::find_enclosing_turbid_media(Vec3f origin, Vec3f d) const {
    return enclosing_turbid_media(SceneQueries{this}, origin, d);
}

void EmbreeSceneManager::trace_closest(const ClosestHitRay* rays, SurfaceHit* out, int64_t n) const {
    if (!is_built_ || !top_) throw std::runtime_error("Embree: build the scene before tracing rays");
    for (int64_t i = 0; i < n; ++i) {
        // The caller is told the instance whose face was hit, merged or not.
        trace_closest_raw(to_traced(frame(), rays[i].origin), rays[i].direction, rays[i].t_min, rays[i].t_max,
                          nullptr, nullptr, out[i]);
        if (out[i].hit) out[i].position = to_user_f(frame(), out[i].position);
    }
}

}  // namespace vexa::embree
