/*
 * Guards the one table that ties Turbid owners to their closed surface parts and overlaps. A
 * proposed table is moved in, checked as a whole, fingerprinted over its contents, given a
 * revision and only then moved over the current one, so a rejected table leaves the current one as
 * it was. Identity checks run in table order, while the geometry of the parts is checked in
 * parallel beforehand and its errors are held back until their turn. The volume routine is shared
 * with outside callers and so does its own range checks.
 */
#include "turbid/scene_relations.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "physics/cpu_threads.hpp"

#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_hash.hpp"
#include "turbid/turbid_ids.hpp"

namespace vexa::turbid {

TurbidSceneRelations& TurbidSceneRelations::operator=(TurbidSceneRelations&& o) noexcept {
    if (this == &o) return *this;
    contract_revision = o.contract_revision;
    relation_revision = o.relation_revision;
    fingerprint = o.fingerprint;
    owners = std::move(o.owners);
    parts = std::move(o.parts);
    overlaps = std::move(o.overlaps);
    vertices = std::move(o.vertices);
    triangles = std::move(o.triangles);
    // A moved-from vector is only guaranteed to be valid, not empty, so the clears give the source
    // a definite state: no rows in any table. Its revisions and fingerprint keep their values.
    o.owners.clear();
    o.parts.clear();
    o.overlaps.clear();
    o.vertices.clear();
    o.triangles.clear();
    return *this;
}

TurbidSceneRelations init_turbid_scene_relations() { return TurbidSceneRelations{}; }

namespace {

[[noreturn]] void fail(const char* text) { throw std::invalid_argument(text); }

// Larger distance from v to its two neighbouring floats; an infinite neighbour counts as 0.
double ulp32(float v) {
    // The two gaps differ at powers of two: above 1.0 the next float is 2^-23 away, below it
    // 2^-24, and the result is 2^-23. At the largest finite float the upper neighbour is infinite,
    // so the lower gap decides.
    const float inf = std::numeric_limits<float>::infinity();
    const float up = std::nextafter(v, inf), down = std::nextafter(v, -inf);
    const double du = std::isinf(up) ? 0.0 : std::fabs(static_cast<double>(up) - v);
    const double dd = std::isinf(down) ? 0.0 : std::fabs(static_cast<double>(v) - down);
    return std::max(du, dd);
}

double ulp64(double v) {
    const double inf = std::numeric_limits<double>::infinity();
    const double up = std::nextafter(v, inf), down = std::nextafter(v, -inf);
    const double du = std::isinf(up) ? 0.0 : std::fabs(up - v);
    const double dd = std::isinf(down) ? 0.0 : std::fabs(v - down);
    return std::max(du, dd);
}

// Compares a bound recomputed in double with the stored float, allowing about one float step. For
// x = 1 and extent 1, s = 1 + 2^-23 passes and s = 1 + 2^-22 fails. The extent enters the scale so
// that a bound near zero on a wide part is not held to the tiny float spacing around zero.
bool bound_matches(double x, float s, double extent) {
    const double scale = std::max({std::fabs(x), std::fabs(static_cast<double>(s)), extent, DBL_MIN});
    const double tol = std::max(std::ldexp(scale, -48), std::max(ulp32(s), ulp32(static_cast<float>(x))));
    return std::fabs(x - static_cast<double>(s)) <= tol;
}

bool shift_is_zero(const TurbidScenePart& p) { return p.shift[0] == 0.0f && p.shift[1] == 0.0f && p.shift[2] == 0.0f; }

// Edges are matched by vertex index, not by position, so two vertices at the same point do not
// join faces. The caller must have checked the triangle range first, since the rows are read here
// without a test.
void check_closed_surface(const TurbidSceneRelations& r, const TurbidScenePart& p) {
    struct EdgeUse {
        int64_t signed_count = 0;
        uint64_t uses = 0;
    };
    std::unordered_map<uint64_t, EdgeUse> edges;
    edges.reserve(static_cast<size_t>(p.triangle_count) * 3);
    for (uint64_t t = 0; t < p.triangle_count; ++t) {
        const uint32_t* tri = &r.triangles[static_cast<size_t>((p.triangle_offset + t) * 3)];
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[2] == tri[0]) fail("Turbid scene part contains a degenerate face");
        for (int e = 0; e < 3; ++e) {
            const uint32_t a = tri[e], b = tri[(e + 1) % 3];
            const uint32_t lo = std::min(a, b), hi = std::max(a, b);
            // Both directions of an edge share one key, smaller index in the low half. Walking 2
            // to 5 adds +1 and 5 to 2 adds -1, so two neighbouring faces with matching winding end
            // at 0 with two uses. The use count is still needed: four faces on one edge can also
            // sum to 0.
            EdgeUse& u = edges[(static_cast<uint64_t>(hi) << 32) | lo];
            u.signed_count += a < b ? 1 : -1;
            u.uses += 1;
        }
    }
    for (const auto& [key, u] : edges)
        if (u.signed_count != 0 || u.uses != 2) fail("Turbid scene part is not a consistently oriented closed surface");
}

void validate_part_geometry(const TurbidSceneRelations& r, const TurbidScenePart& p) {
    const uint64_t n_vertices = r.vertices.size() / 3, n_triangles = r.triangles.size() / 3;
    const uint64_t v_end = p.vertex_offset + p.vertex_count, t_end = p.triangle_offset + p.triangle_count;
    // The first two tests catch a 64-bit wrap of offset plus count, which could otherwise pass the
    // end tests. Four vertices and four triangles make a tetrahedron, the smallest closed surface.
    if (v_end < p.vertex_offset || t_end < p.triangle_offset || v_end > n_vertices || t_end > n_triangles ||
        p.vertex_count < 4 || p.triangle_count < 4)
        fail("Turbid scene part geometry range is invalid");
    // Triangle indices count from the start of the whole vertex table, not from the part's offset:
    // a part with offset 8 and count 8 may use only 8 to 15.
    for (uint64_t i = p.triangle_offset * 3; i < t_end * 3; ++i) {
        const uint64_t v = r.triangles[static_cast<size_t>(i)];
        if (v < p.vertex_offset || v >= v_end) fail("Turbid scene part triangle crosses a geometry range");
    }
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    // The box covers every vertex in the part's range, including one that no triangle uses.
    for (uint64_t v = p.vertex_offset; v < v_end; ++v)
        for (int a = 0; a < 3; ++a) {
            const float c = r.vertices[static_cast<size_t>(v * 3 + a)];
            if (!std::isfinite(c)) fail("Turbid scene part vertex must be finite");
            lo[a] = std::min(lo[a], static_cast<double>(c));
            hi[a] = std::max(hi[a], static_cast<double>(c));
        }
    for (int a = 0; a < 3; ++a) {
        const double extent = hi[a] - lo[a];
        if (!bound_matches(lo[a], p.bounds_min[a], extent) || !bound_matches(hi[a], p.bounds_max[a], extent))
            fail("Turbid scene part bounds do not match authoritative geometry");
    }
    // Must come before the volume: the sum over triangles is independent of the anchor, and so a
    // volume at all, only for a closed surface.
    check_closed_surface(r, p);
    // The helper returns six times the signed volume. Taking the absolute value accepts a surface
    // wound inward or outward, as long as it is consistent.
    const double v = std::fabs(turbid_mesh_volume(r, p.vertex_offset, p.triangle_offset, p.triangle_count)) / 6.0;
    if (!(v > 0.0) || !std::isfinite(v)) fail("Turbid scene part volume does not match authoritative geometry");
    // The box volume is part of the scale because a thin part in a large box sums large terms that
    // nearly cancel. For a unit cube the scale is 1 and the tolerance is 2^-47, larger than eight
    // double steps at 1, which are 2^-49.
    const double s = std::max({v, p.volume, (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2])});
    const double tol = std::max(std::ldexp(s, -47), 8.0 * std::max(ulp64(p.volume), ulp64(v)));
    if (!(std::fabs(v - p.volume) <= tol)) fail("Turbid scene part volume does not match authoritative geometry");
}

uint64_t overlap_pair_key(uint64_t a, uint64_t b) {
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

}  // namespace

// Returns six times the signed volume, the sum of p0 · (p1 × p2) over the triangles; the sign
// follows the winding. Throws std::out_of_range if the anchor, the triangle range or a vertex
// index lies outside the tables.
double turbid_mesh_volume(const TurbidSceneRelations& r, uint64_t anchor_vertex, uint64_t first_triangle,
                          uint64_t triangle_count) {
    const uint64_t n_vertices = r.vertices.size() / 3, n_triangles = r.triangles.size() / 3;
    // The count is compared with what remains after the first triangle, so no sum can wrap; the
    // test before it keeps that subtraction from going below zero.
    if (anchor_vertex >= n_vertices || first_triangle > n_triangles || triangle_count > n_triangles - first_triangle)
        throw std::out_of_range("Turbid mesh volume range is outside the relation tables");
    auto vertex = [&](uint64_t i, double out[3]) {
        if (i >= n_vertices) throw std::out_of_range("Turbid mesh volume index is outside the relation tables");
        for (int a = 0; a < 3; ++a) out[a] = r.vertices[static_cast<size_t>(i * 3 + a)];
    };
    double anchor[3];
    vertex(anchor_vertex, anchor);
    double sum = 0.0, comp = 0.0;
    for (uint64_t t = first_triangle; t < first_triangle + triangle_count; ++t) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            vertex(r.triangles[static_cast<size_t>(t * 3 + k)], p[k]);
            // Coordinates relative to the anchor keep the products small for a part far from the
            // origin. A triangle that touches the anchor then contributes zero: in a tetrahedron
            // with unit legs anchored at its right-angled corner, only the opposite face counts,
            // giving 1, hence a volume of 1/6.
            for (int a = 0; a < 3; ++a) p[k][a] -= anchor[a];
        }
        const double cx = p[1][1] * p[2][2] - p[1][2] * p[2][1];
        const double cy = p[1][2] * p[2][0] - p[1][0] * p[2][2];
        const double cz = p[1][0] * p[2][1] - p[1][1] * p[2][0];
        const double term = p[0][0] * cx + p[0][1] * cy + p[0][2] * cz;
        const double next = sum + term;
        // Collects what the rounded addition lost, taken from the smaller operand. With sum 1e16
        // and term 1, next stays 1e16 and comp gains 1. Compiler options that reorder
        // floating-point arithmetic would cancel this correction.
        comp += std::fabs(sum) >= std::fabs(term) ? (sum - next) + term : (term - next) + sum;
        sum = next;
    }
    return sum + comp;
}

void validate_turbid_scene_relations(const TurbidSceneRelations& r) {
    if (r.contract_revision != 1) fail("incompatible Turbid scene relation contract revision");
    if (r.relation_revision == 0) fail("Turbid scene relation revision must be non-zero");
    // Makes the divisions by 3 in the geometry checks exact.
    if (r.vertices.size() % 3 != 0 || r.triangles.size() % 3 != 0) fail("Turbid scene part geometry shape mismatch");
    check_native_index(r.owners.size(), "Turbid scene owner");
    check_native_index(r.parts.size(), "Turbid scene part");
    check_native_index(r.overlaps.size(), "Turbid scene overlap");

    std::unordered_map<uint64_t, size_t> owner_index;  // owner id -> owner position
    std::unordered_set<uint64_t> owner_media;
    owner_index.reserve(r.owners.size());
    owner_media.reserve(r.owners.size());
    for (size_t i = 0; i < r.owners.size(); ++i) {
        const TurbidSceneOwner& o = r.owners[i];
        for (uint64_t id : {o.owner_id, o.instance_id, o.component_id, o.medium_id, o.domain_key})
            if (!is_stable_turbid_identifier(id)) fail("Turbid scene owner stable identifier is reserved");
        // Owner and medium ids must each be unique, since parts look up owners by id and overlaps
        // name media. Instance, component and domain ids may repeat between owners.
        if (!owner_index.emplace(o.owner_id, i).second || !owner_media.insert(o.medium_id).second)
            fail("duplicate Turbid scene owner or medium identifier");
    }

    // Each part's geometry (its edges, box and volume) is checked on its own, side by side; its error, if any, is
    // raised in the parts' order below, after that part's identity checks, as a check in order would.
    std::vector<std::exception_ptr> geometry_errors(r.parts.size());
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 16) if (r.parts.size() > 64)
    for (int64_t k = 0; k < static_cast<int64_t>(r.parts.size()); ++k) {
        try {
            validate_part_geometry(r, r.parts[static_cast<size_t>(k)]);
        } catch (...) {
            // An exception must not leave an OpenMP parallel region, so it is stored. Each
            // iteration writes only its own slot and reads the shared tables, so no lock is
            // needed.
            geometry_errors[static_cast<size_t>(k)] = std::current_exception();
        }
    }
    std::vector<uint64_t> parts_per_owner(r.owners.size(), 0);
    std::unordered_set<uint64_t> part_ids, aliases;
    std::unordered_set<int32_t> backend_instances;
    for (size_t k = 0; k < r.parts.size(); ++k) {
        const TurbidScenePart& p = r.parts[k];
        const auto owner = owner_index.find(p.owner_id);
        // The order of the tests matters: the owner iterator is dereferenced only after the end
        // test has passed.
        if (!is_stable_turbid_identifier(p.part_id) || owner == owner_index.end() ||
            p.medium_id != r.owners[owner->second].medium_id || p.domain_key != r.owners[owner->second].domain_key ||
            p.backend_instance_id < 0 || !part_ids.insert(p.part_id).second)
            fail("invalid Turbid scene part ownership or identity");
        if (!backend_instances.insert(p.backend_instance_id).second)
            fail("duplicate Turbid scene part backend instance identity");
        const bool alias = p.alias_medium_id != kTurbidNone;
        if (alias && (p.alias_medium_id == 0 || p.alias_medium_id == p.medium_id || owner_media.count(p.alias_medium_id) ||
                      !aliases.insert(p.alias_medium_id).second))
            fail("invalid or duplicate Turbid periodic alias identity");
        for (int a = 0; a < 3; ++a)
            if (!std::isfinite(p.shift[a]) || !std::isfinite(p.bounds_min[a]) || !std::isfinite(p.bounds_max[a]) ||
                !(p.bounds_min[a] < p.bounds_max[a]))
                fail("invalid Turbid scene part bounds or shift");
        // Alias and shift come together or not at all. A shift of (10, 0, 0) without an alias
        // makes both sides false and fails; an alias with a zero shift makes both true and fails
        // too.
        if (alias == shift_is_zero(p)) fail("Turbid scene part alias/shift structure is inconsistent");
        parts_per_owner[owner->second] += 1;
        // Has to precede the stored geometry error, and is needed beside it: an infinite volume
        // makes the tolerance of the geometry comparison infinite as well, so that comparison
        // alone would accept it.
        if (!std::isfinite(p.volume) || !(p.volume > 0.0)) fail("Turbid scene part volume must be positive");
        if (geometry_errors[k]) std::rethrow_exception(geometry_errors[k]);
    }
    for (uint64_t n : parts_per_owner)
        if (n == 0) fail("Turbid scene owner requires an authoritative part");

    std::unordered_set<uint64_t> pairs;
    pairs.reserve(r.overlaps.size());
    for (const TurbidSceneOverlap& o : r.overlaps) {
        // Overlaps name owner media, never periodic aliases. The strict order gives each pair one
        // spelling, so (5, 9) may stand while (9, 5) and (5, 5) are refused, and the duplicate
        // test need not consider reversed pairs.
        if (!(o.first < o.second) || !owner_media.count(o.first) || !owner_media.count(o.second))
            fail("invalid Turbid global overlap relation");
        if (!pairs.insert(overlap_pair_key(o.first, o.second)).second) fail("duplicate Turbid global overlap relation");
    }
}

// Leaves out both revisions and the stored fingerprint, so equal contents under different
// revisions compare equal. Row order counts as content. A new field must be mixed in here, or a
// change to it alone would keep the old revision on install.
uint64_t turbid_scene_relations_fingerprint(const TurbidSceneRelations& r) {
    uint64_t h = kTurbidFnvOffset;
    for (const TurbidSceneOwner& o : r.owners)
        for (uint64_t v : {o.owner_id, o.instance_id, o.component_id, o.medium_id, o.domain_key}) h = fnv1a_mix_u64(h, v);
    for (const TurbidScenePart& p : r.parts) {
        for (uint64_t v : {p.part_id, p.owner_id, p.medium_id, p.alias_medium_id, p.domain_key}) h = fnv1a_mix_u64(h, v);
        h = fnv1a_mix_value(h, p.backend_instance_id);
        for (const float* f : {p.shift, p.bounds_min, p.bounds_max})
            for (int a = 0; a < 3; ++a) h = fnv1a_mix_value(h, f[a]);
        h = fnv1a_mix_value(h, p.volume);
        for (uint64_t v : {p.vertex_offset, p.vertex_count, p.triangle_offset, p.triangle_count}) h = fnv1a_mix_u64(h, v);
    }
    for (const TurbidSceneOverlap& o : r.overlaps) h = fnv1a_mix_u64(fnv1a_mix_u64(h, o.first), o.second);
    for (float v : r.vertices) h = fnv1a_mix_value(h, v);
    for (uint32_t t : r.triangles) h = fnv1a_mix_value(h, t);
    return h;
}

void install_turbid_scene_relations(TurbidSceneRelations& current, TurbidSceneRelations&& next) {
    TurbidSceneRelations table = std::move(next);  // consumed whatever happens below
    validate_turbid_scene_relations(table);
    // Replaces whatever fingerprint the caller supplied.
    table.fingerprint = turbid_scene_relations_fingerprint(table);
    if (!current.owners.empty()) {
        // Unchanged contents keep the installed revision: with 7 installed, the same table
        // proposed as 3 stays 7. When no owners are installed, the proposed revision stands.
        if (table.fingerprint == current.fingerprint)
            table.relation_revision = current.relation_revision;
        else
            table.relation_revision = next_turbid_revision(current.relation_revision, table.relation_revision);
    }
    // All steps that can throw are done by now, and the move assignment is noexcept, so the
    // current table is never left half replaced.
    current = std::move(table);
}

}  // namespace vexa::turbid
