/*
 * Works out where a scene's geometry sits when it is traced, computing in double and rounding to
 * float at the end, so that coordinates far from zero keep their detail. The placed box of the
 * referenced vertices gives the frame's origin, each mesh's own box gives its centre, and from
 * both comes one float transform per instance. The box and row functions at the end read that
 * finished placement, so the frame and centres must be set before them. Meshes flagged as world
 * space take a second path: their vertices are placed in full, without the mesh centre.
 */
#include "scene/scene_frame.hpp"

#include <algorithm>
#include <cmath>

#include "physics/cpu_threads.hpp"
#include "scene/placed_box.hpp"
#include "scene/world_space.hpp"

namespace vexa {

namespace {

using D3 = std::array<double, 3>;

// The centre of a box (lo, hi) a mesh is traced re-centred on: zero when the mesh's origin lies within the cube
// of its largest half side about the centre.
D3 recentring(const D3& lo, const D3& hi) {
    D3 c{};
    double far = 0.0, half = 0.0;
    for (int k = 0; k < 3; ++k) {
        c[k] = 0.5 * (lo[k] + hi[k]);
        far = std::max(far, std::fabs(c[k]));
        half = std::max(half, 0.5 * (hi[k] - lo[k]));
    }
    // A box of 100 to 102 in x and -1 to 1 in y and z has far 101 and half 1, so its centre (101,
    // 0, 0) is returned. A box of 0 to 10 on each axis has 5 for both, and the strict comparison
    // leaves the mesh as modelled.
    return far > half ? c : D3{};
}

// Applies a 3 x 4 row-major transform, its translation in elements 3, 7 and 11.
D3 place_d(const std::array<double, 12>& m, const D3& p) {
    return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
            m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
}

// The vertex box of each mesh in double (lo, hi); an empty mesh's is empty (lo > hi).
std::vector<std::pair<D3, D3>> mesh_boxes_d(const SceneDescription& d) {
    std::vector<std::pair<D3, D3>> boxes;
    boxes.reserve(d.meshes.size());
    for (size_t i = 0; i < d.meshes.size(); ++i) {
        D3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
        // Counts every vertex, also those no triangle uses, whereas the scene's placed box takes
        // referenced ones only.
        for (size_t v = 0; v < d.meshes[i].vertices.size(); ++v) {
            const D3 p = mesh_vertex_d(d, static_cast<int32_t>(i), static_cast<int64_t>(v));
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
        }
        boxes.emplace_back(lo, hi);
    }
    return boxes;
}

}  // namespace

std::pair<D3, D3> scene_placed_box_d(const SceneDescription& d) {
    const PlacedBoxD box = placed_referenced_box(
        d, [&](int32_t mesh, uint32_t v) { return mesh_vertex_d(d, mesh, v); },
        [&](int32_t i) { return instance_transform_d(d, i); });
    // With nothing placed the box comes back inverted; the zero box given instead holds the
    // origin, so the scene's frame stays at zero.
    if (box.first[0] > box.second[0]) return {D3{}, D3{}};
    return box;
}

SceneFrame scene_frame_of(const SceneDescription& d) {
    const auto [lo, hi] = scene_placed_box_d(d);
    SceneFrame f;
    // A scene whose extent holds the user's origin stays as given: its coordinates are already within the extent,
    // and moving them would coarsen detail modelled near the origin of a scene that reaches far.
    bool holds_origin = true;
    // One axis that misses zero is enough to move all three: a box of 1000 to 1010 in x and 2 to 4
    // in y and z gives the origin (1005, 3, 3). A bound exactly at zero still counts as holding
    // it.
    for (int k = 0; k < 3; ++k) holds_origin = holds_origin && lo[k] <= 0.0 && 0.0 <= hi[k];
    for (int k = 0; k < 3; ++k) f.origin[k] = holds_origin ? 0.0 : 0.5 * (lo[k] + hi[k]);
    if (tiling_active(d.repetitive)) f.origin[0] = f.origin[1] = 0.0;
    return f;
}

std::array<double, 12> traced_transform_d(const TracedPlacement& p, const SceneDescription& d, int32_t i) {
    std::array<double, 12> m = instance_transform_d(d, i);
    const size_t k = static_cast<size_t>(i);
    // The list may be empty or shorter than the instances, and a NaN in the first component alone
    // marks an instance that keeps its own translation.
    if (k < p.lattice_translations.size() && !std::isnan(p.lattice_translations[k][0]))
        for (size_t a = 0; a < 3; ++a) m[4 * a + 3] = p.lattice_translations[k][a];
    return m;
}

std::array<float, 12> traced_instance_transform(const TracedPlacement& p, const SceneDescription& d, int32_t i) {
    const InstanceRecord& r = d.instances[static_cast<size_t>(i)];
    const std::array<double, 12> m = traced_transform_d(p, d, i);
    const D3 c = static_cast<size_t>(r.mesh_id) < p.mesh_centres.size() ? p.mesh_centres[static_cast<size_t>(r.mesh_id)]
                                                                        : D3{};
    // The linear part stays the record's own floats; only the translation is replaced below. With
    // an identity linear part, T = 1000, c = 50 and R = 1040 it becomes 10, so a vertex at 51,
    // held as 1, lands at 11, which is 1051 - 1040.
    std::array<float, 12> out = r.transform;
    const D3 t = place_d(m, c);
    for (int k = 0; k < 3; ++k) out[4 * k + 3] = static_cast<float>(t[k] - p.frame.origin[k]);
    return out;
}

TracedPlacement traced_placement(const SceneDescription& d, const std::vector<D3>* centres) {
    TracedPlacement p;
    p.frame = scene_frame_of(d);
    p.mesh_centres.resize(d.meshes.size());
    const std::vector<std::pair<D3, D3>> boxes = mesh_boxes_d(d);
    // A kept centre wins even if the mesh's box has changed since, because the transforms must
    // match the vertices already stored about that centre.
    for (size_t i = 0; i < d.meshes.size(); ++i)
        p.mesh_centres[i] = centres && i < centres->size() ? (*centres)[i]
                            : boxes[i].first[0] > boxes[i].second[0] ? D3{}
                                                                      : recentring(boxes[i].first, boxes[i].second);
    p.transforms.resize(d.instances.size());
    // Runs last, since each transform reads the frame and centres filled above. No lattice
    // translations are set here, so instances get their own; if a caller adds some later, these
    // transforms do not reflect them until recomputed.
    for (size_t i = 0; i < d.instances.size(); ++i)
        p.transforms[i] = traced_instance_transform(p, d, static_cast<int32_t>(i));
    return p;
}

std::vector<Vec3f> traced_mesh_vertices(const SceneDescription& d, int32_t mesh_id, const D3& c) {
    const MeshRecord& mesh = d.meshes[static_cast<size_t>(mesh_id)];
    std::vector<Vec3f> out(mesh.vertices.size());
    const GivenVertices given = given_vertices(d, mesh_id);
    // Above 65536 vertices the loop runs in parallel; each pass writes only its own element, so
    // the result does not depend on the thread count.
    const int64_t n = static_cast<int64_t>(out.size());
#pragma omp parallel for num_threads(openmp_thread_count()) schedule(static) if (n > (int64_t{1} << 16))
    for (int64_t k = 0; k < n; ++k) {
        const size_t v = static_cast<size_t>(k);
        const D3 p = given[k];
        // Subtracting before rounding is what saves the detail: near 1000000 neighbouring floats
        // are 0.0625 apart, while an offset of 0.1 from the centre keeps its full float precision.
        out[v] = Vec3f{static_cast<float>(p[0] - c[0]), static_cast<float>(p[1] - c[1]), static_cast<float>(p[2] - c[2])};
    }
    return out;
}

namespace {
// Writes three floats for every vertex of the instance's mesh, referenced or not, so `out` must
// have room for all of them.
void place_vertices_by(const SceneFrame& f, const SceneDescription& d, int32_t i, const std::array<double, 12>& m,
                       float* out) {
    const InstanceRecord& r = d.instances[static_cast<size_t>(i)];
    const size_t n = d.meshes[static_cast<size_t>(r.mesh_id)].vertices.size();
    const GivenVertices given = given_vertices(d, r.mesh_id);
    for (size_t v = 0; v < n; ++v) {
        const D3 w = place_d(m, given[static_cast<int64_t>(v)]);
        for (int k = 0; k < 3; ++k) out[3 * v + k] = static_cast<float>(w[k] - f.origin[k]);
    }
}
}  // namespace

void place_traced_vertices(const SceneFrame& f, const SceneDescription& d, int32_t i, float* out) {
    place_vertices_by(f, d, i, instance_transform_d(d, i), out);
}

void place_traced_vertices(const TracedPlacement& p, const SceneDescription& d, int32_t i, float* out) {
    place_vertices_by(p.frame, d, i, traced_transform_d(p, d, i), out);
}

namespace {
// The float nearest x on the side away from the box's inside: below for a low bound, above for a high one.
float outward(double x, bool high) {
    // The cast rounds to nearest and may land inside the box, in which case one step outwards is
    // enough. For x = 0.1 the float is slightly above: it serves as a high bound, while a low
    // bound moves to the next float below.
    const float f = static_cast<float>(x);
    if (high ? static_cast<double>(f) >= x : static_cast<double>(f) <= x) return f;
    return std::nextafter(f, high ? HUGE_VALF : -HUGE_VALF);
}
}  // namespace

std::pair<Vec3f, Vec3f> traced_box_bounds(const TracedPlacement& p, const SceneDescription& d) {
    if (d.instances.empty()) return {Vec3f{}, Vec3f{}};
    // Each mesh's vertices as its structure holds them (re-centred, from the double copies where given, rounded
    // once), placed by the traced transforms in double.
    auto [lo, hi] = placed_referenced_box(
        d,
        [&](int32_t mesh, uint32_t v) {
            // Rounds to float and widens again, so the box is built from the values the mesh's
            // structure holds rather than the exact ones.
            const D3 q = mesh_vertex_d(d, mesh, v);
            const D3& c = p.mesh_centres[static_cast<size_t>(mesh)];
            return D3{double{static_cast<float>(q[0] - c[0])}, double{static_cast<float>(q[1] - c[1])},
                      double{static_cast<float>(q[2] - c[2])}};
        },
        [&](int32_t i) {
            std::array<double, 12> m{};
            std::copy(p.transforms[static_cast<size_t>(i)].begin(), p.transforms[static_cast<size_t>(i)].end(),
                      m.begin());
            return m;
        });
    // And each world-space copy's own floats: the box holds every traced triangle, its bounds rounded outwards.
    const std::vector<char> world = scene_world_space_meshes(d);
    std::vector<float> copy;
    for (size_t i = 0; i < d.instances.size(); ++i) {
        const int32_t mesh = d.instances[i].mesh_id;
        if (!world[static_cast<size_t>(mesh)]) continue;
        // Vertices no triangle uses are still placed into the copy but must not widen the box.
        const std::vector<char> used = referenced_vertices(d.meshes[static_cast<size_t>(mesh)]);
        copy.resize(3 * used.size());
        place_traced_vertices(p, d, static_cast<int32_t>(i), copy.data());
        for (size_t v = 0; v < used.size(); ++v)
            if (used[v])
                for (size_t k = 0; k < 3; ++k)
                    lo[k] = std::min(lo[k], double{copy[3 * v + k]}), hi[k] = std::max(hi[k], double{copy[3 * v + k]});
    }
    if (lo[0] > hi[0]) return {Vec3f{}, Vec3f{}};
    return {Vec3f{outward(lo[0], false), outward(lo[1], false), outward(lo[2], false)},
            Vec3f{outward(hi[0], true), outward(hi[1], true), outward(hi[2], true)}};
}

std::pair<Vec3f, Vec3f> scene_instance_box_bounds(const SceneDescription& d) {
    // These bounds are in the user's coordinates, not in the traced frame.
    const auto [lo, hi] = scene_placed_box_d(d);
    return {Vec3f{outward(lo[0], false), outward(lo[1], false), outward(lo[2], false)},
            Vec3f{outward(hi[0], true), outward(hi[1], true), outward(hi[2], true)}};
}

std::vector<PrimitiveGeometryRow> traced_primitive_rows(const TracedPlacement& p, const SceneDescription& d) {
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::vector<PrimitiveGeometryRow> rows;
    rows.reserve(static_cast<size_t>(scene_primitive_count(d)));
    const std::vector<char> world = scene_world_space_meshes(d);
    // Filled at a mesh's first instance and reused by its later ones; an empty entry means not
    // built yet.
    std::vector<std::vector<Vec3f>> recentred(d.meshes.size());
    std::vector<Vec3f> placed;
    for (size_t i = 0; i < d.instances.size(); ++i) {
        const int32_t mesh_id = d.instances[i].mesh_id;
        const MeshRecord& mesh = d.meshes[static_cast<size_t>(mesh_id)];
        const float* m = p.transforms[i].data();
        const Vec3f* v = mesh.vertices.data();
        if (world[static_cast<size_t>(mesh_id)]) {
            placed.resize(mesh.vertices.size());
            // Fills the vector as a plain run of floats, which relies on Vec3f being exactly three
            // consecutive floats.
            place_traced_vertices(p, d, static_cast<int32_t>(i), &placed.data()->x);
            v = placed.data();
            // The copy's corners are already in the traced frame, so applying the instance's
            // transform as well would place them twice.
            m = kIdentity;
        } else if (p.mesh_centres[static_cast<size_t>(mesh_id)] != D3{}) {
            std::vector<Vec3f>& r = recentred[static_cast<size_t>(mesh_id)];
            if (r.empty()) r = traced_mesh_vertices(d, mesh_id, p.mesh_centres[static_cast<size_t>(mesh_id)]);
            v = r.data();
        }
        // Rows follow instance order, then triangle order: with instances of 10 and 5 triangles,
        // row 12 is triangle 2 of instance 1.
        for (size_t t = 0; t < mesh.indices.size(); ++t) {
            const Int3 tri = mesh.indices[t];
            rows.push_back(primitive_geometry_row(m, v[tri.x], v[tri.y], v[tri.z], mesh.material_id,
                                                  static_cast<int32_t>(i), static_cast<int32_t>(t)));
        }
    }
    return rows;
}

}  // namespace vexa
