/*
 * Checks a turbid domain description and produces a copy that owns its arrays, with a view
 * pointing into them. Building one validates the caller's view, copies the arrays, welds boundary
 * positions, redirects the view and validates again. Validation goes from scalars and counts to
 * component records and then to relations between media, as later stages rely on earlier ones.
 * Whatever replaces the arrays has to end with refresh_turbid_description_view, or the view would
 * point at storage the object does not own.
 */
#include "turbid/turbid_description.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "physics/named_checks.hpp"
#include "scene/mesh_orientation.hpp"
#include "turbid/turbid_buffer_checks.hpp"

namespace vexa::turbid {

namespace {

// Multiplying only the first id makes the hash depend on the order of the pair. A collision costs
// time only, since the set still compares both ids.
struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const noexcept {
        return std::hash<uint64_t>()(p.first * 0x9e3779b97f4a7c15ull ^ (p.second + 0x632be59bd9b4e019ull));
    }
};

void require_finite_values(const float* v, int n, const char* name) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) throw std::invalid_argument(std::string(name) + " contains a non-finite value");
}

// The finite checks come before the comparisons because an infinite upper bound or density would
// pass a plain greater-than test.
void check_component_record(const TurbidDomainComponent& c) {
    require_finite_values(c.object_to_world, 12, "component transform");
    for (int a = 0; a < 3; ++a) {
        require_finite_values(&c.bounds_min[a], 1, "component bounds");
        require_finite_values(&c.bounds_max[a], 1, "component bounds");
        if (!(c.bounds_max[a] > c.bounds_min[a]))
            throw std::invalid_argument("Turbid component bounds must have positive extent");
    }
    require_finite_values(&c.leaf_area_density, 1, "leaf area density");
    require_finite_values(&c.leaf_length, 1, "leaf length");
    require_finite_values(&c.leaf_width, 1, "leaf width");
    require_named({{"leaf_area_density", c.leaf_area_density > 0.0f},
                   {"leaf_length", c.leaf_length > 0.0f},
                   {"leaf_width", c.leaf_width > 0.0f}},
                  "Turbid leaf density and dimensions must be positive");
    if (c.sidedness != 1 && c.sidedness != 2) throw std::invalid_argument("Turbid sidedness must be one or two");
    if (c.leaf_angle_distribution > kLeafAngleUniform)
        throw std::invalid_argument("unknown Turbid leaf-angle distribution");
    if (c.boundary_geometry_kind != 0) throw std::invalid_argument("unknown Turbid boundary geometry kind");
    if (c.geometry_id == kTurbidNone) throw std::invalid_argument("Turbid boundary sampling geometry id is missing");
    if (c.closed_orientation != -1 && c.closed_orientation != 1)
        throw std::invalid_argument("Turbid closed-boundary orientation must be -1 or +1");
}

// A zero count clears the target without looking at `data`, so an absent array may come as null
// with count zero. Any other count needs that many readable elements.
template <class T>
void assign_span(std::vector<T>& out, const T* data, uint64_t count) {
    if (count == 0) {
        out.clear();
        return;
    }
    out.assign(data, data + count);
}

}  // namespace

uint8_t parse_turbid_sampling_quality(const std::string& name) {
    if (name == "preview") return kTurbidQualityPreview;
    if (name == "standard") return kTurbidQualityStandard;
    if (name == "high") return kTurbidQualityHigh;
    throw std::invalid_argument("unknown Turbid sampling quality: " + name);
}

// The position in kNames is the returned code, so "plagiophile" gives 3 and reordering the list
// would change the codes. Names must match exactly, including case.
uint8_t parse_leaf_angle_distribution(const std::string& name) {
    static const char* const kNames[] = {"spherical", "planophile", "erectophile",
                                         "plagiophile", "extremophile", "uniform"};
    for (uint8_t i = 0; i < 6; ++i)
        if (name == kNames[i]) return i;
    throw std::invalid_argument("unknown de Wit leaf-angle distribution: " + name);
}

uint32_t turbid_quality_sample_budget(uint8_t quality) {
    switch (quality) {
        case kTurbidQualityPreview: return 512;
        case kTurbidQualityStandard: return 4096;
        case kTurbidQualityHigh: return 16384;
        default: throw std::invalid_argument("unknown Turbid quality");
    }
}

TurbidSamplingSettings make_turbid_sampling_settings(uint8_t quality, uint32_t sample_budget, uint64_t seed) {
    TurbidSamplingSettings s;
    s.quality = quality;
    // Zero lets the quality pick the budget, so a standard request with 0 gets 4096; an explicit
    // value is kept as given and left for validate_turbid_sampling_settings to check.
    s.sample_budget = sample_budget == 0 ? turbid_quality_sample_budget(quality) : sample_budget;
    s.seed = seed;
    s.orientation_theta_bins = 4;
    s.orientation_phi_bins = 8;
    s.max_samples_per_leaf_cell = 64;
    return s;
}

uint64_t validate_turbid_sampling_settings(const TurbidSamplingSettings& s) {
    if (s.quality > kTurbidQualityHigh) throw std::invalid_argument("unknown Turbid quality");
    if (s.sample_budget == 0) throw std::invalid_argument("Turbid accepted sample budget must be positive");
    if (s.sample_budget > kTurbidMaxSampleBudget)
        throw std::overflow_error("Turbid accepted sample budget exceeds the native candidate/index limit");
    if (s.orientation_theta_bins == 0 || s.orientation_phi_bins == 0)
        throw std::invalid_argument("Turbid orientation dimensions must be positive");
    if (s.max_samples_per_leaf_cell == 0)
        throw std::invalid_argument("Turbid maximum samples per leaf cell must be positive");
    // The cast makes the multiplication 64 bits wide, so large dimensions do not wrap at 32 bits
    // before the limit check. The defaults, 4 by 8, give 32 bins.
    const uint64_t bins = static_cast<uint64_t>(s.orientation_theta_bins) * s.orientation_phi_bins;
    check_native_index(bins, "Turbid orientation");
    return bins;
}

// Changes nothing in the view: it returns if all checks pass and throws at the first failure. The
// vertex and triangle arrays and their offsets are not looked at here.
void validate_turbid_domain_description(const TurbidDomainDescriptionView& v) {
    if (v.contract_revision != 1) throw std::invalid_argument("incompatible Turbid contract revision");
    if (v.discrete_medium) throw std::invalid_argument("Turbid domain must remain a continuous statistical medium");
    const std::pair<uint64_t, const char*> revisions[] = {
        {v.domain_revision, "domain revision"},         {v.geometry_revision, "geometry revision"},
        {v.transport_revision, "transport revision"},   {v.property_revision, "property revision"},
        {v.illumination_revision, "illumination revision"}, {v.microclimate_revision, "microclimate revision"}};
    for (const auto& r : revisions)
        if (r.first == 0) throw std::invalid_argument(std::string(r.second) + " must be non-zero");
    if (v.component_count == 0) throw std::invalid_argument("Turbid domain must contain at least one placed component");
    check_native_index(v.component_count, "Turbid component");
    check_native_index(v.overlap_medium_ids.size, "Turbid overlap");
    if (v.components == nullptr) throw std::invalid_argument("components buffer length mismatch");
    if (v.overlap_medium_ids.size != 0 && v.overlap_medium_ids.data == nullptr)
        throw std::invalid_argument("overlap_medium_ids buffer length mismatch");
    // The relation loop below reads offsets i and i + 1 and follows them into overlap_medium_ids,
    // so they have to be checked before it runs.
    const uint64_t expected = check_size_overflow(v.component_count, "overlap offsets");
    check_buffer_offsets(v.overlap_offsets.data, v.overlap_offsets.size, expected, v.overlap_medium_ids.size,
                         "overlap");

    const size_t n = static_cast<size_t>(v.component_count);
    // Maps each medium id to its component index, for finding duplicates and unknown ids and for
    // following parents. It is filled completely before relations are checked, because a component
    // may name a parent later in the array.
    std::unordered_map<uint64_t, size_t> component_of_medium;
    std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> instance_components;
    component_of_medium.reserve(n);
    instance_components.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const TurbidDomainComponent& c = v.components[i];
        if (c.instance_id == kTurbidNone || c.component_id == kTurbidNone || c.medium_id == kTurbidNone)
            throw std::invalid_argument("Turbid component stable identifiers are missing");
        if (!component_of_medium.emplace(c.medium_id, i).second)
            throw std::invalid_argument("duplicate stable medium id");
        if (!instance_components.emplace(c.instance_id, c.component_id).second)
            throw std::invalid_argument("duplicate stable instance-component id");
        check_component_record(c);
    }

    for (size_t i = 0; i < n; ++i) {
        const TurbidDomainComponent& c = v.components[i];
        // Both links are optional and follow the same rules here, but only the parent link is
        // later walked for cycles; two media may name each other as related.
        for (uint64_t rel : {c.parent_medium_id, c.related_medium_id}) {
            if (rel == kTurbidNone) continue;
            if (rel == c.medium_id) throw std::invalid_argument("Turbid medium relationship cannot reference itself");
            if (component_of_medium.find(rel) == component_of_medium.end())
                throw std::invalid_argument("Turbid medium relationship references an unknown medium");
        }
        // The set is fresh for each component, so A listing B and B listing A are both accepted,
        // while A listing B twice is refused. Offsets 0, 2, 2 mean two entries for the first
        // component and none for the second.
        std::unordered_set<uint64_t> listed;
        for (uint64_t k = v.overlap_offsets.data[i]; k < v.overlap_offsets.data[i + 1]; ++k) {
            const uint64_t m = v.overlap_medium_ids.data[k];
            if (m == c.medium_id) throw std::invalid_argument("Turbid overlap cannot reference the same medium");
            if (component_of_medium.find(m) == component_of_medium.end())
                throw std::invalid_argument("Turbid overlap references an unknown medium");
            if (!listed.insert(m).second) throw std::invalid_argument("duplicate Turbid overlap edge");
        }
    }

    // Parent chains: 0 unvisited, 1 on the current walk, 2 finished.
    std::vector<uint8_t> mark(n, 0);
    std::vector<size_t> walk;
    // Each component has at most one parent, so a chain never branches. With A under B under C,
    // the start at A marks all three and the starts at B and C are skipped. If C were under A, the
    // walk would return to A while it is still marked 1 and throw.
    for (size_t start = 0; start < n; ++start) {
        if (mark[start] != 0) continue;
        walk.clear();
        size_t cur = start;
        for (;;) {
            if (mark[cur] == 2) break;
            if (mark[cur] == 1) throw std::invalid_argument("cyclic Turbid parent-medium relationship");
            mark[cur] = 1;
            walk.push_back(cur);
            const uint64_t parent = v.components[cur].parent_medium_id;
            if (parent == kTurbidNone) break;
            // The lookup cannot miss, since the previous loop has refused unknown parents.
            cur = component_of_medium.at(parent);
        }
        // Marks turn to 2 only after the walk has ended; left at 1, they would make a later chain
        // that joins this one look like a cycle.
        for (size_t w : walk) mark[w] = 2;
    }
}

// Rewrites just the pointers and counts; the revisions, settings and other scalars in the view
// stay. Call it after any change that may reallocate or resize a vector. Vertex and triangle
// counts are a third of the array lengths, at three values per item.
void refresh_turbid_description_view(OwnedTurbidDomainDescription& o) {
    TurbidDomainDescriptionView& v = o.view;
    v.components = o.components.data();
    v.component_count = o.components.size();
    v.overlap_offsets = {o.overlap_offsets.data(), o.overlap_offsets.size()};
    v.overlap_medium_ids = {o.overlap_medium_ids.data(), o.overlap_medium_ids.size()};
    v.vertices = o.vertices.data();
    v.vertex_count = o.vertices.size() / 3;
    v.triangles = o.triangles.data();
    v.triangle_count = o.triangles.size() / 3;
    v.component_vertex_offsets = {o.component_vertex_offsets.data(), o.component_vertex_offsets.size()};
    v.component_triangle_offsets = {o.component_triangle_offsets.data(), o.component_triangle_offsets.size()};
    v.component_part_offsets = {o.component_part_offsets.data(), o.component_part_offsets.size()};
    v.part_vertex_offsets = {o.part_vertex_offsets.data(), o.part_vertex_offsets.size()};
    v.part_triangle_offsets = {o.part_triangle_offsets.data(), o.part_triangle_offsets.size()};
}

namespace {

// Half-open ranges that belong together: vertices from vb up to ve and triangles from tb up to te.
struct BoundaryRange {
    uint64_t vb, ve, tb, te;
};

// Offsets usable as ranges: n + 1 entries from 0 to `count`, non-decreasing (the sampler proves them or refuses).
bool usable_offsets(const std::vector<uint64_t>& o, uint64_t count) {
    // The size test comes first because front and back need a non-empty vector. For a count of 9,
    // offsets 0, 4, 9 pass and 0, 5, 4, 9 do not.
    if (o.size() < 2 || o.front() != 0 || o.back() != count) return false;
    for (size_t i = 1; i < o.size(); ++i)
        if (o[i] < o[i - 1]) return false;
    return true;
}

// Takes the finest usable division: parts, else components, else the whole mesh as one range.
// Vertex offsets 0, 4, 9 with triangle offsets 0, 2, 6 give vertices 0 to 3 with triangles 0 and
// 1, then vertices 4 to 8 with triangles 2 to 5. Coinciding vertices of different ranges are not
// joined.
std::vector<BoundaryRange> weld_ranges(const OwnedTurbidDomainDescription& o) {
    const uint64_t nv = o.vertices.size() / 3, nt = o.triangles.size() / 3;
    std::vector<BoundaryRange> ranges;
    const std::vector<uint64_t>*v = &o.part_vertex_offsets, *t = &o.part_triangle_offsets;
    if (!(usable_offsets(*v, nv) && usable_offsets(*t, nt) && v->size() == t->size())) {
        v = &o.component_vertex_offsets;
        t = &o.component_triangle_offsets;
    }
    if (usable_offsets(*v, nv) && usable_offsets(*t, nt) && v->size() == t->size()) {
        for (size_t i = 0; i + 1 < v->size(); ++i) ranges.push_back({(*v)[i], (*v)[i + 1], (*t)[i], (*t)[i + 1]});
    } else {
        ranges.push_back({0, nv, 0, nt});
    }
    return ranges;
}

}  // namespace

// Redirects triangle corners to a shared index per position and leaves the vertices in place, so
// counts and offsets stay valid. The lookup table is local to its range: with vb = 4, corner 7
// reads entry 3, and a result of 1 becomes vertex 5.
void weld_turbid_boundary_positions(OwnedTurbidDomainDescription& o) {
    for (const BoundaryRange& r : weld_ranges(o)) {
        const std::vector<uint32_t> first = first_at_position(o.vertices.data() + 3 * r.vb, r.ve - r.vb);
        for (uint64_t k = r.tb; k < r.te; ++k) {
            uint32_t* tri = &o.triangles[static_cast<size_t>(3 * k)];
            uint32_t moved[3];
            bool inside = true;
            for (int j = 0; j < 3; ++j) {
                // Once a corner falls outside, the flag stays false for the rest of the triangle,
                // so the table is not read past its range and the triangle keeps its original
                // indices.
                inside = inside && tri[j] >= r.vb && tri[j] < r.ve;
                moved[j] = inside ? static_cast<uint32_t>(r.vb + first[static_cast<size_t>(tri[j] - r.vb)]) : tri[j];
            }
            // An index outside the range is the range checks' to refuse; merged corners the degenerate check's.
            if (!inside || moved[0] == moved[1] || moved[1] == moved[2] || moved[0] == moved[2]) continue;
            std::copy(moved, moved + 3, tri);
        }
    }
}

OwnedTurbidDomainDescription make_owned_turbid_domain_description(const TurbidDomainDescriptionView& view) {
    validate_turbid_domain_description(view);
    validate_turbid_sampling_settings(view.settings);
    OwnedTurbidDomainDescription o;
    assign_span(o.components, view.components, view.component_count);
    assign_span(o.overlap_offsets, view.overlap_offsets.data, view.overlap_offsets.size);
    assign_span(o.overlap_medium_ids, view.overlap_medium_ids.data, view.overlap_medium_ids.size);
    // Vertices and triangles may be absent: a null pointer is treated as an empty array, whatever
    // count comes with it.
    assign_span(o.vertices, view.vertices, view.vertices ? 3 * view.vertex_count : 0);
    assign_span(o.triangles, view.triangles, view.triangles ? 3 * view.triangle_count : 0);
    assign_span(o.component_vertex_offsets, view.component_vertex_offsets.data, view.component_vertex_offsets.size);
    assign_span(o.component_triangle_offsets, view.component_triangle_offsets.data,
                view.component_triangle_offsets.size);
    assign_span(o.component_part_offsets, view.component_part_offsets.data, view.component_part_offsets.size);
    assign_span(o.part_vertex_offsets, view.part_vertex_offsets.data, view.part_vertex_offsets.size);
    assign_span(o.part_triangle_offsets, view.part_triangle_offsets.data, view.part_triangle_offsets.size);
    weld_turbid_boundary_positions(o);
    // This brings over the scalars but also the caller's pointers, so the refresh has to follow
    // before the view is used.
    o.view = view;
    refresh_turbid_description_view(o);
    validate_turbid_domain_description(o.view);
    return o;
}

void copy_turbid_domain_description(OwnedTurbidDomainDescription& t, const OwnedTurbidDomainDescription& s) {
    if (&t == &s) return;
    t.components = s.components;
    t.overlap_offsets = s.overlap_offsets;
    t.overlap_medium_ids = s.overlap_medium_ids;
    t.vertices = s.vertices;
    t.triangles = s.triangles;
    t.component_vertex_offsets = s.component_vertex_offsets;
    t.component_triangle_offsets = s.component_triangle_offsets;
    t.component_part_offsets = s.component_part_offsets;
    t.part_vertex_offsets = s.part_vertex_offsets;
    t.part_triangle_offsets = s.part_triangle_offsets;
    t.view = s.view;
    refresh_turbid_description_view(t);
}

// The self check is essential here: without it the clears at the end would empty the object being
// assigned.
void move_turbid_domain_description(OwnedTurbidDomainDescription& t, OwnedTurbidDomainDescription& s) {
    if (&t == &s) return;
    t.components = std::move(s.components);
    t.overlap_offsets = std::move(s.overlap_offsets);
    t.overlap_medium_ids = std::move(s.overlap_medium_ids);
    t.vertices = std::move(s.vertices);
    t.triangles = std::move(s.triangles);
    t.component_vertex_offsets = std::move(s.component_vertex_offsets);
    t.component_triangle_offsets = std::move(s.component_triangle_offsets);
    t.component_part_offsets = std::move(s.component_part_offsets);
    t.part_vertex_offsets = std::move(s.part_vertex_offsets);
    t.part_triangle_offsets = std::move(s.part_triangle_offsets);
    t.view = s.view;
    refresh_turbid_description_view(t);
    // The source keeps its scalars but no longer points at the moved arrays.
    s.components.clear();
    s.overlap_offsets.clear();
    s.overlap_medium_ids.clear();
    s.vertices.clear();
    s.triangles.clear();
    s.component_vertex_offsets.clear();
    s.component_triangle_offsets.clear();
    s.component_part_offsets.clear();
    s.part_vertex_offsets.clear();
    s.part_triangle_offsets.clear();
    // Moved-from vectors are only promised to be valid, not empty, so the explicit clears are what
    // bring the source's counts to zero in this refresh.
    refresh_turbid_description_view(s);
}

// A memberwise copy would not do, because its view would keep pointing into `other` and dangle
// once that is destroyed.
OwnedTurbidDomainDescription::OwnedTurbidDomainDescription(const OwnedTurbidDomainDescription& other) {
    copy_turbid_domain_description(*this, other);
}

OwnedTurbidDomainDescription::OwnedTurbidDomainDescription(OwnedTurbidDomainDescription&& other) noexcept {
    move_turbid_domain_description(*this, other);
}

OwnedTurbidDomainDescription& OwnedTurbidDomainDescription::operator=(const OwnedTurbidDomainDescription& other) {
    copy_turbid_domain_description(*this, other);
    return *this;
}

// A memberwise move would hand over the buffers but leave the source's view pointing at arrays it
// no longer owns.
OwnedTurbidDomainDescription& OwnedTurbidDomainDescription::operator=(OwnedTurbidDomainDescription&& other) noexcept {
    move_turbid_domain_description(*this, other);
    return *this;
}

}  // namespace vexa::turbid
