/*
 * Holds the operations that fill, query and check one SceneDescription, which is the only state
 * they share. Setters validate the caller's data first and commit by move or copy afterwards, so a
 * refused call leaves the description as it was. Geometry comes first: meshes, then instances that
 * refer to them by id, then per-primitive and per-instance arrays whose lengths are measured
 * against those counts. Float records are the base form; side tables keep the caller's doubles,
 * and the readers overlay them on the widened floats. Sun, sky and material blocks are index
 * ranges in one spectral buffer, checked early where they already fit and again in full before a
 * run.
 */
#include "scene/scene_description.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "physics/cpu_threads.hpp"
#include "scene/scene_checks.hpp"

namespace vexa {

namespace {

// Declared noreturn because callers use it as a bare statement after a failed test and rely on
// control not coming back to the code that stores the data.
[[noreturn]] void refuse(NativeBackend b, const char* tail) {
    throw std::invalid_argument(std::string(backend_label(b)) + " " + tail);
}

// Tests the half-open range [offset, offset + count) against the spectral buffer. With 9 floats,
// offset 6 and count 3 end at 9 and fit, while offset 7 does not. A negative offset is rejected
// before the cast to unsigned, so a source switched off with -1 never counts as inside.
bool block_inside(const SceneDescription& d, int64_t offset, int64_t count) {
    return offset >= 0 && static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) <= d.spectral_params.size();
}

// Reads exactly 12 floats, three rows of four with the translation in the last column, so t must
// point at that many. The record owns its copy and does not depend on the caller's array
// afterwards.
std::array<float, 12> copy_transform(const float* t) {
    std::array<float, 12> a{};
    std::copy(t, t + 12, a.begin());
    return a;
}

// Room for `need` entries, grown geometrically: a table filled one entry at a time costs what one batch costs.
template <class T>
void reserve_for(std::vector<T>& v, size_t need) {
    // Calling reserve with the exact need on each append could reallocate every time. Taking at
    // least twice the capacity avoids that: with capacity 100 and a need of 101, room for 200 is
    // made.
    if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

// Stores the caller's doubles `exact` of an instance whose record holds `rounded`: the translation, and the linear
// part into the instance's own slot, taken only when the floats do not hold it (a replaced transform reuses it).
void store_given_transform(SceneDescription& d, InstanceTransformD& g, const float* rounded, const double* exact) {
    // The flag and the translation are written on every call, even when the floats hold the
    // translation exactly; only the linear part is stored on demand.
    g.given = true;
    g.translation = {exact[3], exact[7], exact[11]};
    std::array<double, 9> linear{};
    bool in_float = true;
    for (int row = 0, k = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c, ++k) {
            linear[k] = exact[4 * row + c];
            // Compares the widened float with the caller's double, entry by entry. A scale of 0.5
            // survives rounding and needs no slot; a scale of 0.1 does not, so its nine values are
            // kept.
            in_float = in_float && linear[k] == static_cast<double>(rounded[4 * row + c]);
        }
    // An instance that already owns a slot overwrites it even if the new values fit in float,
    // because instance_transform_d reads the slot whenever the index is not negative and would
    // otherwise return the old linear part.
    if (g.linear >= 0) {
        d.instance_linear_parts_d[static_cast<size_t>(g.linear)] = linear;
    } else if (!in_float) {
        g.linear = static_cast<int32_t>(d.instance_linear_parts_d.size());
        d.instance_linear_parts_d.push_back(linear);
    }
}

}  // namespace

// ---- geometry ----

int32_t add_mesh_record(SceneDescription& d, MeshRecord mesh, std::vector<std::array<double, 3>> exact) {
    // Every check, including the match of exact against the vertex count, runs before the first
    // push_back, so a refused mesh uses up no id.
    validate_mesh(mesh);
    require_finite_mesh(mesh);
    if (!exact.empty() && exact.size() != mesh.vertices.size())
        throw std::invalid_argument("the double vertices must be as many as the mesh's vertices");
    if (d.meshes.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("mesh count exceeds native device indexing");
    d.meshes.push_back(std::move(mesh));
    const auto id = static_cast<int32_t>(d.meshes.size() - 1);
    // Ids are positions in the mesh table, and the double vertices are filed under the same id. An
    // empty list is not filed, so finding an entry means the mesh was given in double;
    // given_vertices and coarse_input_warning depend on that.
    if (!exact.empty()) d.mesh_vertices_d[id] = std::move(exact);
    return id;
}

// A batch of one, so single and batched additions share the same checks and the same handling of
// the double tables.
int32_t add_instance_record(SceneDescription& d, int32_t mesh_id, const float* transform12, const double* exact12) {
    return add_instance_records(d, mesh_id, transform12, 1, exact12);
}

int32_t add_instance_records(SceneDescription& d, int32_t mesh_id, const float* transforms, int64_t n,
                             const double* exact) {
    // An empty batch returns before the mesh id and the pointers are looked at, so both may be
    // invalid when n is zero or negative.
    if (n <= 0) return static_cast<int32_t>(d.instances.size());
    check_instance_mesh_id(mesh_id, d.meshes.size());
    if (!transforms) throw std::invalid_argument(n == 1 ? "instance transform must not be null"
                                                        : "instance transforms must not be null");
    // All transforms are checked in a pass of their own, because a bad one found while appending
    // would leave half a batch behind. The index passed along is the id the instance would
    // receive: with 5 instances present, the third of the batch is checked as 7.
    for (int64_t i = 0; i < n; ++i)
        check_instance_transform(transforms + 12 * i, static_cast<int64_t>(d.instances.size()) + i);
    if (static_cast<int64_t>(d.instances.size()) + n > std::numeric_limits<int32_t>::max())
        throw std::length_error("instance count exceeds native device indexing");
    const int32_t first = static_cast<int32_t>(d.instances.size());
    const size_t need = d.instances.size() + static_cast<size_t>(n);
    reserve_for(d.instances, need);
    for (int64_t i = 0; i < n; ++i) d.instances.push_back(InstanceRecord{mesh_id, copy_transform(transforms + 12 * i), -1});
    // Once the double table exists, float32 batches must extend it too, so that entry i keeps
    // belonging to instance i.
    if (exact || !d.instance_transforms_d.empty()) {
        std::vector<InstanceTransformD>& g = d.instance_transforms_d;
        reserve_for(g, need);
        // Growing to the full count also fills the gap left by earlier float32 instances. After 5
        // of those, a first double batch of 2 takes the table from 0 to 7 entries, and entries 0
        // to 4 keep given as false.
        g.resize(need);  // the instances given in float32 so far, and these
        if (exact)
            for (int64_t i = 0; i < n; ++i)
                store_given_transform(d, g[static_cast<size_t>(first + i)], transforms + 12 * i, exact + 12 * i);
    }
    return first;
}

void set_instance_record_transform(SceneDescription& d, int32_t instance_id, const float* transform12,
                                   const double* exact12) {
    // The transform is checked before either representation changes, so the float record and its
    // double copy are replaced together or not at all.
    if (!transform12) throw std::invalid_argument("instance transform must not be null");
    check_instance_transform(transform12, instance_id);
    d.instances.at(static_cast<size_t>(instance_id)).transform = copy_transform(transform12);
    std::vector<InstanceTransformD>& g = d.instance_transforms_d;
    // The first double transform in a scene given in float32 creates the table for all present
    // instances. Without a double and without a table there is nothing to update, and the next
    // test returns.
    if (exact12 && g.empty()) g.resize(d.instances.size());
    if (static_cast<size_t>(instance_id) >= g.size()) return;
    InstanceTransformD& t = g[static_cast<size_t>(instance_id)];
    if (exact12)
        store_given_transform(d, t, transform12, exact12);
    else
        t.given = false;
}

std::array<float, 12> scale_translate_transform(float s, float x, float y, float z) {
    // Row by row: the scale sits on the diagonal at 0, 5 and 10, the translation at 3, 7 and 11.
    // The other functions here rely on this layout.
    return {s, 0, 0, x, 0, s, 0, y, 0, 0, s, z};
}

int32_t add_scaled_instance_record(SceneDescription& d, int32_t mesh_id, double x, double y, double z, double scale) {
    // The floats are rounded straight from the caller's doubles, and the array of doubles below
    // has the same layout, because store_given_transform compares the two entry by entry.
    const auto t = scale_translate_transform(rounded_float(scale), rounded_float(x), rounded_float(y), rounded_float(z));
    const double exact[12] = {scale, 0, 0, x, 0, scale, 0, y, 0, 0, scale, z};
    return add_instance_record(d, mesh_id, t.data(), exact);
}

// The result borrows the description's storage and copies nothing, so it must not be used after
// the description is destroyed or the mesh's vertices are replaced. The double pointer is set when
// doubles were filed for the mesh, otherwise the float pointer.
GivenVertices given_vertices(const SceneDescription& d, int32_t mesh) {
    GivenVertices g;
    const auto it = d.mesh_vertices_d.find(mesh);
    if (it != d.mesh_vertices_d.end())
        g.d = it->second.data();
    else
        g.f = d.meshes[static_cast<size_t>(mesh)].vertices.data();
    return g;
}

std::array<double, 3> mesh_vertex_d(const SceneDescription& d, int32_t mesh_id, int64_t vertex) {
    const auto it = d.mesh_vertices_d.find(mesh_id);
    // Both paths index with at, so an unknown mesh id or a vertex past the end raises
    // std::out_of_range.
    if (it != d.mesh_vertices_d.end()) return it->second.at(static_cast<size_t>(vertex));
    const Vec3f& v = d.meshes.at(static_cast<size_t>(mesh_id)).vertices.at(static_cast<size_t>(vertex));
    return {v.x, v.y, v.z};
}

// The size test covers scenes given wholly in float32, whose table is empty. A negative id becomes
// a huge unsigned value and also yields false.
bool instance_given_in_double(const SceneDescription& d, int32_t instance_id) {
    const auto i = static_cast<size_t>(instance_id);
    return i < d.instance_transforms_d.size() && d.instance_transforms_d[i].given;
}

// Starts from the widened floats and overlays what the side tables hold: the translation for any
// instance given in double, the linear part only if it has a slot. Without a slot the floats
// already equal the caller's doubles, so the result is exact either way.
std::array<double, 12> instance_transform_d(const SceneDescription& d, int32_t instance_id) {
    const std::array<float, 12>& t = d.instances.at(static_cast<size_t>(instance_id)).transform;
    std::array<double, 12> out{};
    std::copy(t.begin(), t.end(), out.begin());
    if (!instance_given_in_double(d, instance_id)) return out;
    const InstanceTransformD& g = d.instance_transforms_d[static_cast<size_t>(instance_id)];
    for (size_t row = 0; row < 3; ++row) {
        out[4 * row + 3] = g.translation[row];
        if (g.linear < 0) continue;
        const std::array<double, 9>& linear = d.instance_linear_parts_d[static_cast<size_t>(g.linear)];
        for (size_t c = 0; c < 3; ++c) out[4 * row + c] = linear[3 * row + c];
    }
    return out;
}

namespace {

// The distance from |c| to the next float up: the spacing of float32 input there.
double float_step(double c) {
    // The absolute value makes the step the same for both signs. Near 1e6 neighbouring floats are
    // 0.0625 apart; at 0 the step is the smallest subnormal, so geometry at the origin is
    // practically never coarse.
    const float a = std::fabs(static_cast<float>(c));
    return static_cast<double>(std::nextafter(a, std::numeric_limits<float>::infinity())) - a;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Three significant digits keep the warning readable, and the longest result of this format fits
// well inside the buffer.
std::string short_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

}  // namespace

// Works in two passes that share the worst ratio. The first measures each mesh's triangles and
// records its smallest one; the second uses that size to judge the float32 translations of the
// instances. The text describes the single worst case of both passes, while the counts cover every
// coarse case.
std::string coarse_input_warning(const SceneDescription& d) {
    // Per mesh, its smallest triangle's longest edge in the caller's numbers (infinite without a sized triangle).
    std::vector<double> detail(d.meshes.size(), std::numeric_limits<double>::infinity());
    int64_t coarse_triangles = 0, coarse_instances = 0;
    double worst = 0.0;  // the largest ratio of spacing to size seen
    std::string example;
    for (size_t m = 0; m < d.meshes.size(); ++m) {
        const MeshRecord& mesh = d.meshes[m];
        const GivenVertices vertex = given_vertices(d, static_cast<int32_t>(m));
        // Meshes given in double are still walked, because their smallest triangle is needed for
        // instances placed in float32; only the coarseness test is skipped for them.
        const bool given_float = vertex.d == nullptr;
        // Threads over a big mesh's triangles: each keeps its coarsest (the first of its triangles at that ratio),
        // the coarsest of them is the mesh's first at the largest ratio, as one pass in order finds it.
        struct Coarsest {
            double ratio = 0.0, size = 0.0, step = 0.0, reach = 0.0;
            int64_t at = -1;
        };
        const int64_t n = static_cast<int64_t>(mesh.indices.size());
        double smallest = std::numeric_limits<double>::infinity();
        int64_t coarse = 0;
        Coarsest mesh_worst;
#pragma omp parallel num_threads(vexa::openmp_thread_count()) if (n > (int64_t{1} << 16))
        {
            double my_smallest = std::numeric_limits<double>::infinity();
            int64_t my_coarse = 0;
            Coarsest mine;
#pragma omp for schedule(static)
            for (int64_t q = 0; q < n; ++q) {
                const Int3& t = mesh.indices[static_cast<size_t>(q)];
                const int32_t ids[3] = {t.x, t.y, t.z};
                std::array<std::array<double, 3>, 3> v{};
                double step = 0.0, reach = 0.0;
                for (int k = 0; k < 3; ++k) {
                    v[static_cast<size_t>(k)] = vertex[ids[k]];
                    for (double c : v[static_cast<size_t>(k)]) {
                        step = std::max(step, float_step(c));
                        reach = std::max(reach, std::fabs(c));
                    }
                }
                // The longest edge stands for the triangle's size, so a thin sliver with one long
                // edge is not reported.
                const double size = std::max({distance(v[0], v[1]), distance(v[1], v[2]), distance(v[2], v[0])});
                if (!(size > 0.0)) continue;  // a degenerate triangle has no size to hold
                my_smallest = std::min(my_smallest, size);
                // Example: a triangle with a longest edge of 0.1 near coordinate 1e6 has a step of
                // 0.0625. Four steps are 0.25, more than 0.1, so it is coarse with ratio 0.625.
                // The smallest size was updated above, before this exit, so it covers coarse and
                // fine triangles alike.
                if (!given_float || size >= kHeldSteps * step) continue;
                ++my_coarse;
                // The strict comparison keeps the earliest triangle among equals, since a thread
                // visits its static chunk in rising order.
                if (step / size > mine.ratio) mine = Coarsest{step / size, size, step, reach, q};
            }
#pragma omp critical(coarse_input)
            {
                // Threads arrive here in no fixed order, so equal ratios are settled by the lower
                // triangle index. That keeps the text the same from run to run and for any number
                // of threads.
                smallest = std::min(smallest, my_smallest);
                coarse += my_coarse;
                if (mine.ratio > mesh_worst.ratio || (mine.ratio == mesh_worst.ratio && mine.at >= 0 &&
                                                      (mesh_worst.at < 0 || mine.at < mesh_worst.at)))
                    mesh_worst = mine;
            }
        }
        detail[m] = std::min(detail[m], smallest);
        coarse_triangles += coarse;
        // Strict again, so the lowest mesh id wins a tie and an instance found later replaces the
        // example only if it is worse.
        if (mesh_worst.at >= 0 && mesh_worst.ratio > worst) {
            worst = mesh_worst.ratio;
            example = "mesh " + std::to_string(m) + " has triangles of " + short_number(mesh_worst.size) +
                      " where its float32 coordinates (up to " + short_number(mesh_worst.reach) + ") are " +
                      short_number(mesh_worst.step) + " apart";
        }
    }
    for (size_t i = 0; i < d.instances.size(); ++i) {
        const InstanceRecord& r = d.instances[i];
        // Instances given in double have an exact translation and are skipped; the range test on
        // the mesh id protects the lookup in detail.
        if (instance_given_in_double(d, static_cast<int32_t>(i)) || r.mesh_id < 0 ||
            static_cast<size_t>(r.mesh_id) >= detail.size())
            continue;
        const std::array<float, 12>& t = r.transform;
        // The stretch is the length of the longest column of the linear part, that is, how far the
        // longest image of a unit axis reaches. For a rotation applied after per-axis scales it
        // equals the largest scale.
        double stretch = 0.0, step = 0.0, reach = 0.0;
        for (int c = 0; c < 3; ++c)
            stretch = std::max(stretch, std::sqrt(double(t[c]) * t[c] + double(t[4 + c]) * t[4 + c] +
                                                  double(t[8 + c]) * t[8 + c]));
        for (int row = 0; row < 3; ++row) {
            step = std::max(step, float_step(t[4 * row + 3]));
            reach = std::max(reach, std::fabs(double(t[4 * row + 3])));
        }
        const double size = detail[static_cast<size_t>(r.mesh_id)] * stretch;
        // Example: a smallest triangle of 0.05 stretched by 2 measures 0.1. At translation 2e6 the
        // step is 0.125 and four steps are 0.5, so the instance is coarse with ratio 1.25. The
        // negated test also drops the NaN that an infinite detail times a zero stretch gives, and
        // an infinite size passes as fine.
        if (!(size > 0.0) || size >= kHeldSteps * step) continue;
        ++coarse_instances;
        if (step / size > worst) {
            worst = step / size;
            example = "instance " + std::to_string(i) + " is placed at " + short_number(reach) +
                      ", where float32 translations are " + short_number(step) +
                      " apart, by more than its mesh's smallest triangles of " + short_number(size) + " allow";
        }
    }
    // Every coarse case has a ratio above one quarter, so the first one found always sets the
    // example; an empty example means both counts are zero.
    if (example.empty()) return "";
    return "float32 input cannot hold the scene's detail: " + example + " (so coarse in all: " +
           std::to_string(coarse_triangles) + " triangles, " + std::to_string(coarse_instances) +
           " instances); model such geometry relative to a local origin and place it by its "
           "instance translation, given in float64 (a float64 array or Python floats), as any far vertices";
}

// Counts a mesh's triangles once for each instance placing it, whereas scene_mesh_triangle_count
// counts each stored mesh once. A mesh of 100 triangles placed 3 times gives 300 here and 100
// there.
int64_t scene_primitive_count(const SceneDescription& d) {
    int64_t n = 0;
    for (const InstanceRecord& r : d.instances)
        n += static_cast<int64_t>(d.meshes[static_cast<size_t>(r.mesh_id)].indices.size());
    return n;
}

int64_t scene_mesh_triangle_count(const SceneDescription& d) {
    int64_t n = 0;
    for (const MeshRecord& m : d.meshes) n += static_cast<int64_t>(m.indices.size());
    return n;
}

std::vector<int64_t> scene_instance_triangle_counts(const SceneDescription& d) {
    std::vector<int64_t> out;
    out.reserve(d.instances.size());
    for (const InstanceRecord& r : d.instances)
        out.push_back(static_cast<int64_t>(d.meshes[static_cast<size_t>(r.mesh_id)].indices.size()));
    return out;
}

// Instances with 2 and 3 triangles give 0, 2, 5. The primitives of instance i span entry i up to,
// but not including, entry i + 1, and an empty scene still gives the single entry 0.
std::vector<int64_t> scene_instance_primitive_offsets(const SceneDescription& d) {
    std::vector<int64_t> out{0};
    out.reserve(d.instances.size() + 1);
    int64_t running = 0;
    for (const InstanceRecord& r : d.instances) {
        running += static_cast<int64_t>(d.meshes[static_cast<size_t>(r.mesh_id)].indices.size());
        out.push_back(running);
    }
    return out;
}

// ---- materials, spectra, sun, sky, modes ----

int32_t add_material_record(SceneDescription& d, int32_t type, int32_t offset, const std::vector<float>& scalar_params) {
    if (d.materials.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("material count exceeds native device indexing");
    check_spectral_offset("add_material", "offset", offset, true);
    MaterialRecord m{};
    m.type = type;
    m.offset = offset;
    // At most eight parameters are taken; a shorter list leaves the remaining ones at their
    // initial values.
    for (size_t i = 0; i < scalar_params.size() && i < 8; ++i) m.scalar_params[i] = scalar_params[i];
    d.materials.push_back(m);
    return static_cast<int32_t>(d.materials.size() - 1);
}

void set_description_spectral_params(SceneDescription& d, std::vector<float> values) {
    // The values are checked against the current materials and band count before the move, so a
    // refusal keeps the old buffer.
    check_spectral_values(values.data(), values.size(), 0, d.materials, d.num_bands);
    d.spectral_params = std::move(values);
}

void check_description_spectral_update(const SceneDescription& d, int64_t offset, const std::vector<float>& values) {
    // Clamping keeps a negative offset from wrapping to a huge number in the unsigned cast. This
    // function only checks; the description is const and the caller writes the values.
    check_spectral_values(values.data(), values.size(), static_cast<uint64_t>(std::max<int64_t>(offset, 0)), d.materials,
                          d.num_bands);
}

void set_description_optical_turbid_media(SceneDescription& d, const std::vector<float>& lad,
                                          const std::vector<int32_t>& types, const std::vector<int32_t>& orientations,
                                          const std::vector<float>& lengths,
                                          const std::vector<int32_t>& material_medium_ids) {
    // The media and the per-material ids come out of one validation against the current material
    // count and are replaced together, since the ids refer to that media list.
    OpticalTurbidMediaTable t =
        validate_optical_turbid_media(lad, types, orientations, lengths, material_medium_ids, d.materials.size());
    d.optical_turbid_media = std::move(t.media);
    d.material_medium_ids = std::move(t.material_medium_ids);
}

void set_description_emitter(SceneDescription& d, int32_t type, Vec3f direction, int32_t spectral_offset) {
    check_spectral_offset("set_emitter", "spectral_offset", spectral_offset, false);
    const EmitterConfig e = make_emitter_config(type, direction, spectral_offset);
    // The check runs on the new configuration while the old one is still in place, so an exception
    // leaves the previous sun active.
    check_source_blocks(d, &e, nullptr);
    d.emitter = e;
}

// Changes the direction alone; the type and the spectral offset stay. What is stored is the vector
// returned by the check, not the raw argument.
void set_description_emitter_direction(SceneDescription& d, Vec3f direction) {
    const Vec3f v = checked_sun_direction(direction);
    d.emitter.direction[0] = v.x;
    d.emitter.direction[1] = v.y;
    d.emitter.direction[2] = v.z;
}

void set_description_sky(SceneDescription& d, int32_t offset) {
    check_spectral_offset("set_sky", "spectral_offset", offset, true);
    // Each sky setter edits a copy and assigns it last, so a failed block check keeps the old sky.
    // An offset of -1 switches a sky kind off; this setter turns off the other two.
    SkyConfig sky = d.sky;
    sky.uniform_offset = offset;
    sky.directional_offset = -1;
    sky.hw_offset = -1;
    check_source_blocks(d, nullptr, &sky);
    d.sky = sky;
}

void set_description_directional_sky(SceneDescription& d, int32_t offset) {
    check_spectral_offset("set_directional_sky", "spectral_offset", offset, true);
    // Unlike the other two sky setters, this one leaves uniform_offset alone, so a uniform and a
    // directional sky can both be set, provided the uniform one is set first.
    SkyConfig sky = d.sky;
    sky.directional_offset = offset;
    sky.hw_offset = -1;
    check_source_blocks(d, nullptr, &sky);
    d.sky = sky;
}

void set_description_hw_sky(SceneDescription& d, int32_t offset, Vec3f sun_direction) {
    check_spectral_offset("set_hw_sky", "spectral_offset", offset, true);
    const Vec3f sun = checked_sun_direction(sun_direction, "Hosek-Wilkie sun direction");
    SkyConfig sky = d.sky;
    // Switches off both other kinds, so this sky stands alone until another sky setter is called.
    sky.uniform_offset = -1;
    sky.directional_offset = -1;
    sky.hw_offset = offset;
    sky.hw_sun_direction[0] = sun.x;
    sky.hw_sun_direction[1] = sun.y;
    sky.hw_sun_direction[2] = sun.z;
    check_source_blocks(d, nullptr, &sky);
    d.sky = sky;
}

void set_description_repetitive(SceneDescription& d, int32_t num_repetitions, float scene_x_size, float scene_y_size) {
    check_repetitive(num_repetitions, scene_x_size, scene_y_size);
    d.repetitive = RepetitiveConfig{num_repetitions, scene_x_size, scene_y_size};
}

void set_description_num_bands(SceneDescription& d, int32_t n) {
    check_scene_band_count(n);
    d.num_bands = n;
}

void set_description_thermal_mode(SceneDescription& d, bool enabled, std::vector<float> wavelengths) {
    d.thermal_mode = enabled;
    // The new emission mode depends on the old one and on sif_only, so it is derived before
    // anything else could change them. The wavelength count is not compared with the band count
    // here; check_description_image_inputs does that before an image run.
    d.emission_mode = emission_mode_after_thermal(enabled, d.emission_mode, d.sif_only);
    d.band_wavelengths = std::move(wavelengths);
}

void set_description_sif_only_mode(SceneDescription& d, bool enabled) {
    d.sif_only = enabled;
    d.emission_mode = emission_mode_after_sif_only(enabled, d.thermal_mode);
}

void check_reuse_of_build(const SceneDescription& d, BuiltGeometry built) {
    // Only counts are compared, and any difference refuses. Moving an existing instance leaves the
    // counts equal and passes.
    if (d.meshes.size() != built.meshes || d.instances.size() != built.instances)
        throw std::runtime_error(kReuseAfterAddText);
}

// Besides the geometry, the sensor, the tiling and the per-primitive and per-instance attributes
// also stay.
void clear_description_for_reuse(SceneDescription& d) {
    d.materials.clear();
    d.spectral_params.clear();
    d.optical_turbid_media.clear();
    d.material_medium_ids.clear();
    d.sky = SkyConfig{};
    d.emitter = EmitterConfig{};
    d.thermal_mode = false;
    d.emission_mode = kEmissionNone;
    d.sif_only = false;
    d.band_wavelengths.clear();
    // Zero rather than the default of 1: until a new count is set, check_source_blocks and
    // check_description_material_optics return early instead of checking blocks of unknown length.
    d.num_bands = 0;
}

// ---- per-primitive and per-instance attributes ----

void set_description_primitive_temperatures(SceneDescription& d, std::vector<float> values, NativeBackend b) {
    // One value per placed triangle, so two instances of a 100-triangle mesh need 200. The length
    // is compared with the geometry present now, so the instances must be added first.
    if (static_cast<int64_t>(values.size()) != scene_primitive_count(d))
        refuse(b, "primitive temperature count must equal n_primitives()");
    check_temperatures(values, "set_primitive_temperatures", "temperatures");
    d.primitive_temperatures = std::move(values);
}

void set_description_primitive_emissivities(SceneDescription& d, std::vector<float> values, NativeBackend b) {
    if (static_cast<int64_t>(values.size()) != scene_primitive_count(d))
        refuse(b, "primitive emissivity count must equal n_primitives()");
    check_unit_fractions(values, "set_primitive_emissivities", "emissivities", "emissivities");
    d.primitive_emissivities = std::move(values);
}

void set_description_primitive_sif_spectra(SceneDescription& d, std::vector<float> spectra, int32_t bands,
                                           NativeBackend b) {
    // Must precede the size test, where a negative count cast to unsigned would become a huge
    // factor.
    if (bands <= 0) refuse(b, "SIF band count must be positive");
    if (static_cast<uint64_t>(spectra.size()) !=
        static_cast<uint64_t>(bands) * static_cast<uint64_t>(scene_primitive_count(d)))
        refuse(b, "primitive SIF spectrum size must equal bands * n_primitives()");
    check_non_negative_values(spectra, "set_primitive_sif_spectra", "spectra", "SIF spectra");
    d.primitive_sif_spectra = std::move(spectra);
    // The band count is one field shared with the per-instance spectra; the last successful call
    // sets it.
    d.n_sif_bands = bands;
}

void set_description_instance_sif_spectra(SceneDescription& d, std::vector<float> spectra, int32_t bands,
                                          NativeBackend b) {
    if (bands <= 0) refuse(b, "instance SIF band count must be positive");
    if (static_cast<uint64_t>(spectra.size()) != static_cast<uint64_t>(bands) * d.instances.size())
        refuse(b, "instance SIF spectrum size must equal bands * num_instances()");
    check_non_negative_values(spectra, "set_instance_sif_spectra", "spectra", "SIF spectra");
    d.instance_sif_spectra = std::move(spectra);
    d.n_sif_bands = bands;
}

void set_description_instance_turbid_thermal_state(SceneDescription& d, std::vector<float> t_sunlit,
                                                   std::vector<float> t_shaded, std::vector<float> sunlit_fraction,
                                                   std::vector<float> emissivity, NativeBackend b) {
    // All four arrays are tested against the same count before the values are checked, as entry i
    // of each belongs to instance i.
    const size_t n = d.instances.size();
    if (t_sunlit.size() != n || t_shaded.size() != n || sunlit_fraction.size() != n || emissivity.size() != n)
        refuse(b, "instance turbid thermal state: every array length must equal num_instances()");
    check_instance_turbid_thermal_values(t_sunlit, t_shaded, sunlit_fraction, emissivity);
    d.instance_turbid_thermal = {std::move(t_sunlit), std::move(t_shaded), std::move(sunlit_fraction),
                                 std::move(emissivity)};
}

void clear_description_instance_turbid_thermal_state(SceneDescription& d) {
    for (auto& v : d.instance_turbid_thermal) v.clear();
}

namespace {

// The field values the walks emit (spectra: finite, not negative) and place (bounds: finite).
void check_instance_sif_field_values(const InstanceSifSourceFields& f) {
    const char* call = "set_instance_sif_source_fields";
    check_non_negative_values(f.spatial, call, "spatial_spectra", "SIF spectra");
    check_non_negative_values(f.orientation, call, "orientation_spectra", "SIF spectra");
    check_non_negative_values(f.joint, call, "joint_spectra", "SIF spectra");
    check_non_negative_values(f.direct_joint, call, "direct_joint_spectra", "SIF spectra");
    check_finite_entries(f.bounds_min.data(), f.bounds_min.size(), call, "bounds_min", "field bounds");
    check_finite_entries(f.bounds_max.data(), f.bounds_max.size(), call, "bounds_max", "field bounds");
}

}  // namespace

void set_description_instance_sif_source_fields(SceneDescription& d, InstanceSifSourceFields f, NativeBackend b) {
    // One rule on every back end, all checks before anything is stored: the walks index the fields by the grid and
    // emit their values, so a grid past the stride reads outside them and a NaN or negative value is emitted.
    if (f.n_sif_bands < 1 || f.spatial_cell_stride < 1 || f.theta_bins < 1 || f.phi_bins < 1)
        refuse(b, "instance SIF source fields: dimensions must be positive");
    const uint64_t n = d.instances.size();
    // Worked sizes for 2 instances, 3 bands, a stride of 8 cells and 4 by 6 direction bins, so o
    // is 24: spatial 3 * 8 * 2 = 48, orientation 24 * 3 * 2 = 144, and joint and direct joint 24 *
    // 3 * 8 * 2 = 1152 each.
    const uint64_t o = static_cast<uint64_t>(f.theta_bins) * static_cast<uint64_t>(f.phi_bins);
    const uint64_t nb = static_cast<uint64_t>(f.n_sif_bands), c = static_cast<uint64_t>(f.spatial_cell_stride);
    if (f.spatial.size() != nb * c * n) refuse(b, "instance SIF spatial spectra size mismatch");
    if (f.orientation.size() != o * nb * n) refuse(b, "instance SIF orientation spectra size mismatch");
    if (f.joint.size() != o * nb * c * n) refuse(b, "instance SIF joint spectra size mismatch");
    if (f.direct_joint.size() != f.joint.size()) refuse(b, "instance SIF direct joint spectra size mismatch");
    if (f.bounds_min.size() != 3 * n || f.bounds_max.size() != 3 * n || f.grid_dims.size() != 3 * n)
        refuse(b, "instance SIF bounds / grid dims size mismatch");
    for (uint64_t i = 0; i < n; ++i) {
        // Each instance has its own grid but the same room of c cells. With a stride of 8, a 2 x 2
        // x 2 grid fits exactly and 3 x 3 x 1 is refused; a smaller grid leaves cells of its room
        // unused.
        const int64_t nx = f.grid_dims[3 * i], ny = f.grid_dims[3 * i + 1], nz = f.grid_dims[3 * i + 2];
        if (nx < 1 || ny < 1 || nz < 1 || nx * ny * nz > static_cast<int64_t>(c))
            refuse(b, "instance SIF source fields: invalid instance grid");
    }
    check_instance_sif_field_values(f);
    // The order here fixes the meaning of each index in sif_fields, so it must stay in step with
    // the code that reads them.
    d.sif_fields = {std::move(f.spatial), std::move(f.orientation), std::move(f.joint), std::move(f.direct_joint),
                    std::move(f.bounds_min), std::move(f.bounds_max)};
    d.sif_grid_dims = std::move(f.grid_dims);
    d.spatial_cell_stride = f.spatial_cell_stride;
    d.orientation_theta_bins = f.theta_bins;
    d.orientation_phi_bins = f.phi_bins;
    if (b == NativeBackend::vulkan) d.n_sif_bands = f.n_sif_bands;
}

void clear_description_instance_sif_source_fields(SceneDescription& d) {
    // The vectors are emptied and the dimensions zeroed together, so no stride or bin count
    // outlives the arrays it describes. The band count is left, as the SIF spectra use it too.
    for (auto& v : d.sif_fields) v.clear();
    d.sif_grid_dims.clear();
    d.spatial_cell_stride = 0;
    d.orientation_theta_bins = 0;
    d.orientation_phi_bins = 0;
}

void check_source_blocks(const SceneDescription& d, const EmitterConfig* emitter, const SkyConfig* sky) {
    const int64_t nb = d.num_bands;
    // Without a band count the length of a block is unknown, so nothing can be checked yet.
    if (nb < 1) return;
    SkyConfig present{};
    if (sky) {
        present = *sky;
        // Works on a copy: a block that does not fit yet is marked off for this check only, which
        // lets a caller set the sky before the spectra. With 3 bands, a uniform block at offset 6
        // is checked once the buffer holds 9 floats; with 8 it is passed over.
        if (!block_inside(d, present.uniform_offset, nb)) present.uniform_offset = -1;
        if (!block_inside(d, present.directional_offset, nb * kSkyTableSize)) present.directional_offset = -1;
        if (!block_inside(d, present.hw_offset, nb * kHwSkyCoefficients)) present.hw_offset = -1;
    }
    SceneReferenceView v;
    v.spectral_size = d.spectral_params.size();
    v.spectral = d.spectral_params.data();
    v.num_bands = d.num_bands;
    v.emitter = emitter && block_inside(d, emitter->spectral_offset, nb) ? emitter : nullptr;
    v.sky = sky ? &present : nullptr;
    validate_scene_references(v);
}

void validate_description_references(const SceneDescription& d, NativeBackend b, bool reads_sun, bool reads_sky,
                                     bool image_run) {
    SceneReferenceView v;
    v.backend = b;
    v.meshes = &d.meshes;
    v.materials = &d.materials;
    v.media = &d.optical_turbid_media;
    v.spectral_size = d.spectral_params.size();
    v.spectral = d.spectral_params.data();
    v.num_bands = d.num_bands;
    // Here the real configurations are handed over without dropping blocks that lie outside the
    // buffer, unlike in check_source_blocks. A null pointer leaves a source out when the run
    // neither reads it nor is an image run.
    v.emitter = reads_sun || image_run ? &d.emitter : nullptr;
    v.sky = reads_sky || image_run ? &d.sky : nullptr;
    v.reads_sun = reads_sun;
    v.reads_sky = reads_sky;
    validate_scene_references(v);
}

void check_description_image_inputs(const SceneDescription& d, NativeBackend b) {
    check_thermal_wavelength_count(b, d.thermal_mode, d.band_wavelengths.size(), d.num_bands);
    if (d.thermal_mode) check_material_temperatures(b, "thermal mode", d.materials);
}

void check_description_material_optics(const SceneDescription& d) {
    if (d.num_bands < 1) return;
    const std::vector<char> used = materials_in_use(d.meshes, &d.optical_turbid_media, d.materials.size());
    for (size_t j = 0; j < d.materials.size(); ++j) {
        // Unused materials are skipped, so a leftover record with unusable optics does not stop a
        // scene that never refers to it.
        if (!used[j]) continue;
        const MaterialRecord& m = d.materials[j];
        // The length is the number of spectral blocks of the material's type times the band count:
        // two blocks at 3 bands need 6 floats from the offset on. Blocks that do not fit are
        // passed over, which keeps the optics check from reading beyond the buffer.
        if (block_inside(d, m.offset, static_cast<int64_t>(material_spectral_blocks(m.type)) * d.num_bands))
            check_material_optics(m, static_cast<int64_t>(j), d.spectral_params.data(), d.num_bands);
    }
}

}  // namespace vexa
