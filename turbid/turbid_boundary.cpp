/*
 * Decides whether the triangle geometry of a sampling request bounds a proper solid, and throws
 * std::invalid_argument when it does not. Offsets are validated first, and their result tells the
 * owner check whether geometry is shared or split by owner and part. Each range is then rebased
 * into a request of its own and passed to the closed-boundary check. That check goes from topology
 * to self-intersection to shell nesting and orientation, and each stage relies on what the earlier
 * ones have proven. The small numeric helpers supply the boxes, volumes and error bounds it uses.
 */
#include "turbid/turbid_boundary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_triangle_pairs.hpp"

namespace vexa::turbid {

// The first point starts the box and is also kept as it is, because the shell volumes use it as
// their anchor.
void BoundingBoxAccumulator::add(Vec3f p) {
    const double c[3] = {p.x, p.y, p.z};
    if (!set) {
        set = true;
        first = p;
        for (int a = 0; a < 3; ++a) min[a] = max[a] = c[a];
        return;
    }
    for (int a = 0; a < 3; ++a) {
        min[a] = std::min(min[a], c[a]);
        max[a] = std::max(max[a], c[a]);
    }
}

double BoundingBoxAccumulator::largest_extent() const {
    double d = 0.0;
    for (int a = 0; a < 3; ++a) d = std::max(d, max[a] - min[a]);
    return d;
}

// Kahan summation: the rounding error of each addition is recovered as (t - sum) - y and taken off
// the next term. The order of these statements matters, and value-changing floating-point
// optimisation could remove the correction.
void CompensatedSum::add(double x) {
    const double y = x - compensation;
    const double t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
}

// Six times the signed volume of the tetrahedron from o to the triangle. Coordinates are widened
// to double before the subtraction. With o at the origin and corners on the three unit axes the
// result is 1, for a volume of 1/6.
double relative_triple_product(Vec3f o, Vec3f c0, Vec3f c1, Vec3f c2) {
    const double a[3] = {double(c0.x) - o.x, double(c0.y) - o.y, double(c0.z) - o.z};
    const double b[3] = {double(c1.x) - o.x, double(c1.y) - o.y, double(c1.z) - o.z};
    const double c[3] = {double(c2.x) - o.x, double(c2.y) - o.y, double(c2.z) - o.z};
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// Reads the 3x3 part of a row-major 3x4 matrix. Entries 3, 7 and 11, the translation, are left out
// since they change neither volume nor handedness. A negative result means that the transform
// mirrors.
double linear_part_determinant(const float m[12]) {
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Relative error bound for a volume summed over n triangles, in the usual ku / (1 - ku) form. For
// n = 4, ku is 144 * 2^-52, about 3.2e-14. Once ku reaches 1 the bound means nothing, and the
// infinity returned makes the orientation test fail.
double volume_rounding_gamma(uint64_t n) {
    const double u = std::ldexp(1.0, -52);
    const double ku = (32.0 * static_cast<double>(n) + 16.0) * u;
    if (ku >= 1.0) return std::numeric_limits<double>::infinity();
    return ku / (1.0 - ku);
}

namespace {

[[noreturn]] void fail(const char* text) { throw std::invalid_argument(text); }

// One undirected edge with the triangles that use it. balance gains 1 for a use from lo to hi and
// loses 1 for the reverse, so a closed and consistently wound surface ends with uses 2 and balance
// 0.
struct BoundaryEdge {
    uint32_t lo = 0, hi = 0;
    uint32_t uses = 0;
    int32_t balance = 0;
    uint64_t triangles[2] = {0, 0};
};

// Independent of direction, so both neighbours find the same entry: 3 to 7 and 7 to 3 both give 3
// in the high half and 7 in the low half.
inline uint64_t edge_key(uint32_t a, uint32_t b) {
    return a < b ? (uint64_t(a) << 32) | b : (uint64_t(b) << 32) | a;
}

inline Vec3f vertex_at(const TurbidSamplingRequest& r, uint32_t i) {
    // The index is widened before multiplying, since 3 * i could overflow 32 bits.
    const float* p = r.vertices + 3 * uint64_t(i);
    return Vec3f{p[0], p[1], p[2]};
}

inline double axis_of(const double v[3], int axis) { return v[axis]; }

}  // namespace

// Counts the pairs whose intervals overlap along one axis, widened by w, without listing them. For
// the j-th smallest start, j intervals began earlier and i of them have already ended, leaving j -
// i partners. Intervals 0..1, 0.5..2 and 3..4 with w = 0 add 0, 1 and 0, so the estimate is 1.
uint64_t estimate_broad_phase_pairs(const std::vector<BoundaryTriangle>& tris, int axis, double w) {
    const size_t n = tris.size();
    std::vector<double> mins(n), maxs(n);
    for (size_t k = 0; k < n; ++k) {
        mins[k] = tris[k].box_min[axis];
        maxs[k] = tris[k].box_max[axis];
    }
    // Starts and ends are sorted independently; only the counts matter, not which end belongs to
    // which start.
    std::sort(mins.begin(), mins.end());
    std::sort(maxs.begin(), maxs.end());
    uint64_t sum = 0;
    size_t i = 0;
    for (size_t j = 0; j < n; ++j) {
        while (i < n && mins[j] - w > maxs[i]) ++i;
        const uint64_t add = static_cast<uint64_t>(j - std::min(i, j));
        if (__builtin_add_overflow(sum, add, &sum))
            throw std::invalid_argument("Turbid boundary broad-phase estimate counter overflow");
    }
    return sum;
}

void validate_closed_boundary(const TurbidSamplingRequest& r) {
    // A tetrahedron, with 4 vertices and 4 triangles, is the smallest closed triangle surface.
    if (r.vertex_count < 4 || r.triangle_count < 4 || r.vertices == nullptr || r.triangles == nullptr)
        fail("Turbid closed triangle boundary is missing geometry");
    check_native_index(r.vertex_count, "Turbid boundary vertex");
    check_native_index(r.triangle_count, "Turbid boundary triangle");
    const uint64_t nv = r.vertex_count, nt = r.triangle_count;

    // Manifold edges and incidence.
    std::unordered_map<uint64_t, BoundaryEdge> edges;
    // In a closed surface each triangle has 3 edges and each edge 2 triangles: 12 triangles make
    // 18 edges.
    edges.reserve(static_cast<size_t>(nt * 3 / 2 + 1));
    std::vector<uint32_t> incidence_count(static_cast<size_t>(nv), 0);
    for (uint64_t k = 0; k < nt; ++k) {
        const uint32_t* t = r.triangles + 3 * k;
        // Indices must pass before vertex_at reads through them. Distinct corners also ensure that
        // one triangle never uses the same edge twice.
        if (t[0] >= nv || t[1] >= nv || t[2] >= nv || t[0] == t[1] || t[1] == t[2] || t[0] == t[2])
            fail("Turbid closed triangle boundary has invalid indices");
        const Vec3f c0 = vertex_at(r, t[0]), c1 = vertex_at(r, t[1]), c2 = vertex_at(r, t[2]);
        for (const Vec3f& c : {c0, c1, c2})
            if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
                fail("Turbid closed triangle boundary contains non-finite vertices");
        const Vec3f n = cross(c1 - c0, c2 - c0);
        // The cross product's length is twice the area, so its square has to exceed 1e-20, meaning
        // a length above 1e-10. Writing the test negated rejects NaN as well.
        if (!(dot_d(n, n) > 1e-20)) fail("Turbid closed triangle boundary contains a degenerate triangle");
        for (int j = 0; j < 3; ++j) ++incidence_count[t[j]];
        for (int j = 0; j < 3; ++j) {
            const uint32_t a = t[j], b = t[(j + 1) % 3];
            BoundaryEdge& e = edges[edge_key(a, b)];
            e.lo = std::min(a, b);
            e.hi = std::max(a, b);
            // Only two slots exist; a third use skips the write and then fails below.
            if (e.uses < 2) e.triangles[e.uses] = k;
            ++e.uses;
            e.balance += a < b ? 1 : -1;
            if (e.uses > 2) fail("Turbid closed triangle boundary has a non-manifold edge");
        }
    }
    for (const auto& kv : edges) {
        if (kv.second.uses != 2) fail("Turbid closed triangle boundary is open");
        // A balance of 2 or -2 means both triangles run along the edge in the same direction, so
        // their windings disagree.
        if (kv.second.balance != 0) fail("Turbid closed triangle boundary has inconsistent orientation");
    }
    // Crosses an edge to the neighbouring triangle. Valid only after the loop above, which has
    // shown that each edge has exactly two users.
    auto other_triangle = [&](uint32_t a, uint32_t b, uint64_t k) {
        const BoundaryEdge& e = edges.at(edge_key(a, b));
        return e.triangles[0] == k ? e.triangles[1] : e.triangles[0];
    };

    // Incidence lists in increasing triangle order (CSR).
    std::vector<uint64_t> first(static_cast<size_t>(nv) + 1, 0);
    // Running sums turn the counts into ranges: counts 2, 0, 3 give first = 0, 2, 2, 5. fill then
    // serves as a write cursor per vertex, while first stays intact for the reads.
    for (uint64_t v = 0; v < nv; ++v) first[v + 1] = first[v] + incidence_count[v];
    std::vector<uint64_t> incident(static_cast<size_t>(first[nv]));
    std::vector<uint64_t> fill(first.begin(), first.end() - 1);
    for (uint64_t k = 0; k < nt; ++k)
        for (int j = 0; j < 3; ++j) incident[fill[r.triangles[3 * k + j]]++] = k;

    // One fan of triangles around every used vertex.
    std::vector<uint64_t> stack, seen;
    // Walks from one incident triangle to the next across edges that contain v. If fewer triangles
    // are reached than touch v, separate fans meet only at that point. Two tetrahedra sharing a
    // single vertex index have 6 incident triangles there, but the walk reaches 3.
    for (uint64_t v = 0; v < nv; ++v) {
        const uint64_t count = first[v + 1] - first[v];
        if (count == 0) continue;
        seen.clear();
        stack.assign(1, incident[first[v]]);
        while (!stack.empty()) {
            const uint64_t k = stack.back();
            stack.pop_back();
            if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
            seen.push_back(k);
            const uint32_t* t = r.triangles + 3 * k;
            for (int j = 0; j < 3; ++j) {
                const uint32_t a = t[j], b = t[(j + 1) % 3];
                // Edges without v lead away from the vertex and would let the walk leave its fan.
                if (a != v && b != v) continue;
                const uint64_t o = other_triangle(a, b, k);
                if (std::find(seen.begin(), seen.end(), o) == seen.end()) stack.push_back(o);
            }
        }
        if (seen.size() < count) fail("Turbid closed triangle boundary has a bow-tie/non-manifold vertex");
    }

    // Triangle records and the broad-phase tolerance.
    std::vector<BoundaryTriangle> tris(static_cast<size_t>(nt));
    BoundingBoxAccumulator all;
    for (uint64_t k = 0; k < nt; ++k) {
        BoundaryTriangle& b = tris[k];
        b.index = k;
        for (int j = 0; j < 3; ++j) b.corners[j] = vertex_at(r, r.triangles[3 * k + j]);
        for (int a = 0; a < 3; ++a) {
            b.box_min[a] = std::min({double(vec_component(b.corners[0], a)), double(vec_component(b.corners[1], a)),
                                     double(vec_component(b.corners[2], a))});
            b.box_max[a] = std::max({double(vec_component(b.corners[0], a)), double(vec_component(b.corners[1], a)),
                                     double(vec_component(b.corners[2], a))});
        }
        for (int j = 0; j < 3; ++j) all.add(b.corners[j]);
    }
    // Scales with the size of the mesh: an extent of 10 gives 1e-6. The axis estimate, the removal
    // from the active list and the box test share this w so that they agree on what counts as
    // near.
    const double w = 1e-7 * all.largest_extent();

    // Sweep along the most selective axis.
    int axis = 0;
    uint64_t best = estimate_broad_phase_pairs(tris, 0, w);
    // The strict comparison keeps the lower axis on a tie.
    for (int a = 1; a < 3; ++a) {
        const uint64_t e = estimate_broad_phase_pairs(tris, a, w);
        if (e < best) {
            best = e;
            axis = a;
        }
    }
    std::vector<uint64_t> order(static_cast<size_t>(nt));
    for (uint64_t k = 0; k < nt; ++k) order[k] = k;
    // Equal starts fall back to the triangle index, which gives a strict order and the same sweep
    // for the same input.
    std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
        const double mx = tris[x].box_min[axis], my = tris[y].box_min[axis];
        return mx != my ? mx < my : x < y;
    });
    std::vector<uint64_t> active;
    for (uint64_t ti : order) {
        const BoundaryTriangle& t = tris[ti];
        // Starts only increase along the sweep, so a triangle that ended more than w before this
        // one cannot meet any later one either and is dropped for good.
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](uint64_t a) { return tris[a].box_max[axis] < t.box_min[axis] - w; }),
                     active.end());
        for (uint64_t ai : active) {
            const BoundaryTriangle& a = tris[ai];
            bool overlap = true;
            for (int x = 0; x < 3 && overlap; ++x)
                overlap = axis_of(a.box_max, x) >= axis_of(t.box_min, x) - w &&
                          axis_of(t.box_max, x) >= axis_of(a.box_min, x) - w;
            if (!overlap) continue;
            // The lower index goes first, so the conflict test sees a pair in the same order
            // whatever the sweep direction.
            const uint64_t ia = std::min(ai, ti), ib = std::max(ai, ti);
            const uint32_t* A = r.triangles + 3 * ia;
            const uint32_t* B = r.triangles + 3 * ib;
            // Neighbours may touch where they share vertices, so the conflict test is told about
            // up to two of them: one for a common corner, two for a common edge. The match is by
            // index; vertices at the same position under different indices do not count as shared.
            Vec3f shared[2];
            int n_shared = 0;
            for (int p = 0; p < 3 && n_shared < 2; ++p)
                for (int q = 0; q < 3 && n_shared < 2; ++q)
                    if (A[p] == B[q]) shared[n_shared++] = vertex_at(r, A[p]);
            BoundaryTriangleCorners ca{{tris[ia].corners[0], tris[ia].corners[1], tris[ia].corners[2]}};
            BoundaryTriangleCorners cb{{tris[ib].corners[0], tris[ib].corners[1], tris[ib].corners[2]}};
            if (triangles_conflict(ca, cb, shared, n_shared))
                fail("Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex");
        }
        active.push_back(ti);
    }

    // Connected shells over shared edges.
    const uint64_t kNoShell = ~0ull;
    // Flood fill across edges. Each shell starts at its lowest unassigned triangle, and since
    // every edge has two users the fill covers the whole connected surface.
    std::vector<uint64_t> shell_of(static_cast<size_t>(nt), kNoShell);
    std::vector<std::vector<uint64_t>> shells;
    for (uint64_t m = 0; m < nt; ++m) {
        if (shell_of[m] != kNoShell) continue;
        const uint64_t s = shells.size();
        shells.emplace_back();
        stack.assign(1, m);
        while (!stack.empty()) {
            const uint64_t k = stack.back();
            stack.pop_back();
            if (shell_of[k] != kNoShell) continue;
            shell_of[k] = s;
            shells[s].push_back(k);
            const uint32_t* t = r.triangles + 3 * k;
            for (int j = 0; j < 3; ++j) {
                const uint64_t o = other_triangle(t[j], t[(j + 1) % 3], k);
                if (shell_of[o] == kNoShell) stack.push_back(o);
            }
        }
    }
    const size_t ns = shells.size();
    std::vector<BoundingBoxAccumulator> boxes(ns);
    std::vector<CompensatedSum> volumes(ns);
    for (size_t s = 0; s < ns; ++s) {
        for (uint64_t k : shells[s]) {
            const BoundaryTriangle& t = tris[k];
            // The corners go into the box before the volume term because the first add sets the
            // anchor used on the next line. An anchor on the shell itself keeps the products small
            // for geometry far from the origin.
            for (int j = 0; j < 3; ++j) boxes[s].add(t.corners[j]);
            volumes[s].add(relative_triple_product(boxes[s].first, t.corners[0], t.corners[1], t.corners[2]));
        }
    }

    // Nesting depth: a shell lies inside another when the other subtends a full solid angle at its probe.
    std::vector<uint32_t> depth(ns, 0);
    for (size_t s = 0; s < ns; ++s) {
        // One vertex can stand for the whole shell because the sweep has already ruled out shells
        // that cross.
        const Vec3f probe = tris[shells[s][0]].corners[0];
        for (size_t o = 0; o < ns; ++o) {
            if (o == s) continue;
            float sum = 0.0f;
            for (uint64_t k : shells[o]) {
                const BoundaryTriangle& t = tris[k];
                sum += triangle_solid_angle(t.corners[0], t.corners[1], t.corners[2], probe);
            }
            // Around an inside point the sum is 4 pi in size, about 12.57, and around an outside
            // one about 0, so 6 separates them. The absolute value makes the result independent of
            // the other shell's winding.
            if (std::fabs(sum) > 6.0f) ++depth[s];
        }
    }

    // Orientation of every shell under every placing component.
    for (uint64_t c = 0; c < r.component_count; ++c) {
        const TurbidDomainComponent& comp = r.components[c];
        const double d = linear_part_determinant(comp.object_to_world);
        for (size_t s = 0; s < ns; ++s) {
            const double v = d * volumes[s].sum * static_cast<double>(comp.closed_orientation);
            const double ext = boxes[s].largest_extent();
            double tau = 0.0;
            // The volume must clear its own rounding bound, scaled like the volume itself by the
            // determinant and the cubed extent. A shell too thin for its sign to be certain is
            // rejected.
            if (ext > 0.0 && std::isfinite(ext))
                tau = std::fabs(d) * volume_rounding_gamma(shells[s].size()) * ext * ext * ext;
            const bool ok = std::isfinite(v) && std::isfinite(tau) && (depth[s] % 2 == 0 ? v > tau : v < -tau);
            if (!ok) fail("Turbid connected shell orientation does not match outer/cavity nesting semantics");
        }
    }
}

// Returns true when geometry is split per owner and false when the components share it. Owner
// offsets come as a pair, and the three part arrays are accepted only on top of them and only
// together.
bool validate_owner_geometry_offsets(const TurbidSamplingRequest& r) {
    const bool has_v = r.component_vertex_offsets.size != 0, has_t = r.component_triangle_offsets.size != 0;
    if (has_v != has_t) fail("Turbid per-owner geometry offsets must be supplied together");
    if (!has_v) return false;
    const uint64_t expected = check_size_overflow(r.component_count, "Turbid owner geometry offsets");
    check_buffer_offsets(r.component_vertex_offsets.data, r.component_vertex_offsets.size, expected, r.vertex_count,
                         "Turbid owner vertex");
    check_buffer_offsets(r.component_triangle_offsets.data, r.component_triangle_offsets.size, expected,
                         r.triangle_count, "Turbid owner triangle");
    const uint64_t* cv = r.component_vertex_offsets.data;
    const uint64_t* ct = r.component_triangle_offsets.data;
    for (uint64_t i = 0; i < r.component_count; ++i)
        if (cv[i + 1] - cv[i] <= 3 || ct[i + 1] - ct[i] <= 3) fail("Turbid owner geometry is missing a closed boundary");
    const int parts_given = (r.component_part_offsets.size != 0) + (r.part_vertex_offsets.size != 0) +
                            (r.part_triangle_offsets.size != 0);
    if (parts_given != 0 && parts_given != 3) fail("Turbid part geometry offsets must be supplied together");
    if (parts_given == 0) return true;
    // Both part arrays hold one entry more than there are parts, so the owner-to-part offsets are
    // checked against l - 1.
    const uint64_t l = r.part_vertex_offsets.size;
    if (l <= 1 || l != r.part_triangle_offsets.size) fail("Turbid part geometry offsets have inconsistent counts");
    check_buffer_offsets(r.component_part_offsets.data, r.component_part_offsets.size, expected, l - 1,
                         "Turbid owner part");
    check_buffer_offsets(r.part_vertex_offsets.data, l, l, r.vertex_count, "Turbid part vertex");
    check_buffer_offsets(r.part_triangle_offsets.data, l, l, r.triangle_count, "Turbid part triangle");
    const uint64_t* cp = r.component_part_offsets.data;
    const uint64_t* pv = r.part_vertex_offsets.data;
    const uint64_t* pt = r.part_triangle_offsets.data;
    // Each owner needs at least one part, and its first and last part boundaries must fall on its
    // own range. With part offsets 0, 2, 3 and part vertices 0, 8, 16, 24, the owner vertices have
    // to be 0, 16, 24.
    for (uint64_t i = 0; i < r.component_count; ++i) {
        if (cp[i + 1] == cp[i] || cv[i] != pv[cp[i]] || cv[i + 1] != pv[cp[i + 1]] || ct[i] != pt[cp[i]] ||
            ct[i + 1] != pt[cp[i + 1]])
            fail("Turbid part ranges do not partition owner geometry");
    }
    return true;
}

// Checks one vertex and triangle range as if it were a complete request with a single component.
// Indices are shifted to the start of the range: with vb = 8, index 11 becomes 3.
void validate_boundary_range(const TurbidSamplingRequest& r, uint64_t owner, uint64_t vb, uint64_t ve, uint64_t tb,
                             uint64_t te) {
    std::vector<uint32_t> rebased(static_cast<size_t>(3 * (te - tb)));
    for (uint64_t k = tb; k < te; ++k) {
        for (int j = 0; j < 3; ++j) {
            const uint64_t g = r.triangles[3 * k + j];
            // Has to come before the subtraction, which would wrap around for an index below vb.
            if (g < vb || g >= ve) fail("Turbid part triangle references another geometry range");
            rebased[3 * (k - tb) + j] = static_cast<uint32_t>(g - vb);
        }
    }
    // The copy is narrowed to the range and its offset tables are cleared, because they describe
    // the full request. v borrows rebased, which lives until the check returns.
    TurbidSamplingRequest v = r;
    v.components = r.components + owner;
    v.component_count = 1;
    v.vertices = r.vertices ? r.vertices + 3 * vb : nullptr;
    v.vertex_count = ve - vb;
    v.triangles = rebased.data();
    v.triangle_count = te - tb;
    v.component_vertex_offsets = {};
    v.component_triangle_offsets = {};
    v.component_part_offsets = {};
    v.part_vertex_offsets = {};
    v.part_triangle_offsets = {};
    validate_closed_boundary(v);
}

// per_owner must be the result of validate_owner_geometry_offsets for the same request, since the
// offset tables are read without another check.
void validate_owner_boundaries(const TurbidSamplingRequest& r, uint64_t owner, bool per_owner) {
    if (!per_owner) {
        // Shared geometry is checked once, at owner 0; that single pass already tests the
        // orientation under every component.
        if (owner == 0) validate_closed_boundary(r);
        return;
    }
    const uint64_t vb = r.component_vertex_offsets.data[owner], ve = r.component_vertex_offsets.data[owner + 1];
    const uint64_t tb = r.component_triangle_offsets.data[owner], te = r.component_triangle_offsets.data[owner + 1];
    if (r.component_part_offsets.size == 0) {
        validate_boundary_range(r, owner, vb, ve, tb, te);
        return;
    }
    const uint64_t p0 = r.component_part_offsets.data[owner], p1 = r.component_part_offsets.data[owner + 1];
    std::vector<BoundingBoxAccumulator> boxes;
    for (uint64_t p = p0; p < p1; ++p) {
        const uint64_t pvb = r.part_vertex_offsets.data[p], pve = r.part_vertex_offsets.data[p + 1];
        validate_boundary_range(r, owner, pvb, pve, r.part_triangle_offsets.data[p],
                                r.part_triangle_offsets.data[p + 1]);
        BoundingBoxAccumulator box;
        for (uint64_t v = pvb; v < pve; ++v) box.add(vertex_at(r, static_cast<uint32_t>(v)));
        boxes.push_back(box);
    }
    // Parts were checked one by one, so contact between them is still open. Only boxes that
    // overlap in all three axes can hold crossing or nested parts; boxes 0..1 and 1..2 merely
    // touch and do not count.
    bool overlapping = false;
    for (size_t a = 0; a < boxes.size() && !overlapping; ++a) {
        for (size_t b = a + 1; b < boxes.size() && !overlapping; ++b) {
            bool all_axes = true;
            for (int x = 0; x < 3; ++x)
                all_axes = all_axes && std::min(boxes[a].max[x], boxes[b].max[x]) > std::max(boxes[a].min[x], boxes[b].min[x]);
            overlapping = all_axes;
        }
    }
    // The joint pass covers the owner's full range, so it finds intersections between parts and
    // treats a part inside another as a cavity, which must then be wound inward.
    if (overlapping) validate_boundary_range(r, owner, vb, ve, tb, te);
}

}  // namespace vexa::turbid
