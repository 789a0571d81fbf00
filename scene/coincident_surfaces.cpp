#include "scene/coincident_surfaces.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <omp.h>
#include <tuple>

#include "physics/cpu_threads.hpp"
#include "scene/near_triangles.hpp"
#include "scene/build_rounding.hpp"
#include "scene/moved_neighbourhood.hpp"

namespace vexa {

namespace {

// Cells of one merged group never coincide (flag_pass skips their pairs): the near-pair search never pairs them,
// each group one box there (a rounded grid's tolerance reaches across many of its cells).
const std::vector<int32_t>* merged_together(const MergedInstances* merged, size_t n_inst) {
    return merged && merged->any() && merged->group.size() == n_inst ? &merged->group : nullptr;
}

using namespace placed;

// A triangle whose normal or plane offset cannot be bucketed (placed_planes.hpp) is handled conservatively.
constexpr double kMaxNormalError = kNormalCell / 2.0;
// Overlaps thinner than this (relative to the scene's traced magnitude, beside the placement's own rounding) are a
// shared edge read through double rounding.
constexpr double kTouch = 1e-10;
// Within a plane cell: squares of up to this many triangles test every pair; a triangle's box may reach this many
// squares, no more, before it is tested against the whole cell; and the exact tests a cell may spend per triangle
// (and in all) before the instances still to be told are flagged unsure.
constexpr size_t kPairsInSquare = 32;
constexpr double kSquaresPerTriangle = 16.0;
constexpr double kLastSquare = double{int64_t{1} << 52};
constexpr double kPairsPerTriangle = 128.0;
constexpr double kPairsPerCell = 65536.0;
constexpr double kPi = 3.14159265358979323846;
// A mesh of more triangles than this, placed once, is looked at whole where it stands.
constexpr size_t kWholeMesh = size_t{1} << 20;
// Triangles whose plane cannot be told, of one instance, are taken one by one up to this many, else as their union.
constexpr size_t kBoxesPerInstance = 64;
// Instances' boxes go into up to this many cells of the grid that meets them with the doubtful triangles' boxes.
constexpr double kCellsPerBox = 64.0;

// A placed triangle: corners, unit normal, centroid, and how far its normal may be off (radians, about) given
// the rounding of its corners. Kind: 0 usable, 1 zero area (never hit), 2 its plane cannot be trusted.
struct Tri {
    D3 v[3];
    D3 n, c;
    double tau, rho;  // rho: the farthest corner from the centroid
    int kind;
};

// The triangle of placed corners a, b, c, whose placement rounded relative to `magnitude`.
Tri triangle_of(D3 a, D3 b, D3 c, Magnitude magnitude) {
    Tri t{};
    t.v[0] = a, t.v[1] = b, t.v[2] = c;
    const D3 e0 = b - a, e1 = c - b, e2 = a - c;
    const D3 cr = cross(e0, c - a);
    const double twice_area = norm(cr);
    const double longest = std::sqrt(std::max({dot(e0, e0), dot(e1, e1), dot(e2, e2)}));
    t.c = (a + b + c) * (1.0 / 3.0);
    const D3 ra = a - t.c, rb = b - t.c, rc = c - t.c;
    t.rho = std::sqrt(std::max({dot(ra, ra), dot(rb, rb), dot(rc, rc)}));
    if (!(twice_area > 0.0)) {
        t.kind = 2;
        return t;
    }
    t.n = cr * (1.0 / twice_area);
    // A corner moved by e off the plane tilts it by about e over that corner's height, the least being
    // twice_area / longest.
    t.tau = 2.0 * corner_rounding_of(magnitude) * longest / twice_area + 1e-12;
    t.kind = t.tau <= kMaxNormalError ? 0 : 2;  // NaN (corners overflowing) cannot be told either
    return t;
}

// Differences and products of floats are exact in double: zero means the stored triangle (its corners as given,
// re-centred as traced and rounded once) has no area, and no ray hits it.
bool zero_area(const GivenVertices& given, const std::array<double, 3>& c, const Int3& ix) {
    D3 p[3];
    const int32_t v[3] = {ix.x, ix.y, ix.z};
    for (int q = 0; q < 3; ++q) {
        const std::array<double, 3> g = given[v[q]];
        p[q] = D3{static_cast<float>(g[0] - c[0]), static_cast<float>(g[1] - c[1]), static_cast<float>(g[2] - c[2])};
    }
    const D3 oc = cross(p[1] - p[0], p[2] - p[0]);
    return oc.x == 0.0 && oc.y == 0.0 && oc.z == 0.0;
}

bool zero_area(const SceneDescription& d, const TracedPlacement& frame, int32_t mesh, const Int3& ix) {
    return zero_area(given_vertices(d, mesh), frame.mesh_centres[static_cast<size_t>(mesh)], ix);
}

// Whether triangle prim of instance i (of mesh m) is left out of what is traced: by its merged cell's pattern, else
// by its mesh.
bool left_out_of(const std::vector<std::vector<char>>* left_out, const MergedInstances* merged, size_t i, size_t m,
                 size_t prim) {
    if (merged && i < merged->pattern.size() && merged->pattern[i] >= 0) {
        const std::vector<char>& f = merged->patterns[static_cast<size_t>(merged->pattern[i])].flags;
        return prim < f.size() && f[prim] != 0;
    }
    if (!left_out || m >= left_out->size()) return false;
    const std::vector<char>& f = (*left_out)[m];
    return prim < f.size() && f[prim] != 0;
}

// Triangle prim of an instance placed by f (its frame_placement, worked out once per instance by callers that place
// many of its triangles), whose mesh's vertices are `given` and centre `c`; `has_area` where that is known.
Tri placed_triangle(const GivenVertices& given, const std::array<double, 3>& c, const FramePlacement& f,
                    const Int3& ix, bool has_area = false) {
    if (!has_area && zero_area(given, c, ix)) {
        Tri t{};
        t.kind = 1;
        return t;
    }
    Magnitude magnitude;
    const D3 a = place(f, given[ix.x], magnitude), b = place(f, given[ix.y], magnitude),
             cc = place(f, given[ix.z], magnitude);
    return triangle_of(a, b, cc, magnitude);
}

// A vertex placed as placed_triangle places it, with the magnitudes its placement rounds to (those a triangle's tilt
// follows).
struct PlacedVertex {
    D3 p;
    double traced, user;
};

// The vertices of a mesh placed by f, once each (a vertex is a corner of about six triangles of a mesh).
std::vector<PlacedVertex> placed_vertices(const GivenVertices& given, size_t count, const FramePlacement& f) {
    std::vector<PlacedVertex> out(count);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static) if (count > (size_t{1} << 16))
    for (int64_t v = 0; v < static_cast<int64_t>(count); ++v) {
        Magnitude m;
        const D3 p = place(f, given[v], m);
        out[static_cast<size_t>(v)] = PlacedVertex{p, m.traced, m.user};
    }
    return out;
}

// placed_triangle of a triangle with area, from its corners placed once: the same triangle.
Tri placed_triangle(const std::vector<PlacedVertex>& placed, const Int3& ix) {
    const PlacedVertex &a = placed[static_cast<size_t>(ix.x)], &b = placed[static_cast<size_t>(ix.y)],
                       &c = placed[static_cast<size_t>(ix.z)];
    Magnitude m;
    m.traced = std::max({a.traced, b.traced, c.traced}), m.user = std::max({a.user, b.user, c.user});
    return triangle_of(a.p, b.p, c.p, m);
}

Tri placed_triangle(const SceneDescription& d, const TracedPlacement& frame, const FramePlacement& f, size_t instance,
                    size_t prim) {
    const int32_t mesh = d.instances[instance].mesh_id;
    return placed_triangle(given_vertices(d, mesh), frame.mesh_centres[static_cast<size_t>(mesh)], f,
                           d.meshes[static_cast<size_t>(mesh)].indices[prim]);
}

Box triangle_box(const Tri& t) {
    Box b;
    for (const D3& p : t.v) b.add(p);
    return b;
}

bool same_d3(D3 a, D3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The edge of a most likely to part a from b in their plane: one both share (neighbours in a mesh lie on either
// side of it), else one from a corner they share.
int parting_edge(const Tri& a, const Tri& b) {
    int shared = 0;
    for (int c = 0; c < 3; ++c)
        if (same_d3(a.v[c], b.v[0]) || same_d3(a.v[c], b.v[1]) || same_d3(a.v[c], b.v[2])) shared |= 1 << c;
    for (int e = 0; e < 3; ++e)
        if ((shared >> e & 1) && (shared >> ((e + 1) % 3) & 1)) return e;
    for (int e = 0; e < 3; ++e)
        if (shared >> e & 1) return e;
    return 0;
}

// Whether an edge of a or b parts them in their plane seen along axis k, told by the sides of the edge their corners
// lie on, without a root: the third corner of the edge's triangle strictly before it, every corner of the other on
// it or behind it. Then overlap_in_plane measures that edge's depth as a few roundings of the largest coordinate
// (under 2^-46 of it), and where that is far under `touch` it answers no overlap: so does this, at a fraction of the
// cost, for most neighbours in a mesh. False where it cannot tell.
bool parted_by_an_edge(const D3 (&a)[3], const D3 (&b)[3], int k, double touch) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    double pu[6], pv[6], m = 0.0;
    for (int q = 0; q < 3; ++q) pu[q] = at(a[q], i), pv[q] = at(a[q], j);
    for (int q = 0; q < 3; ++q) pu[q + 3] = at(b[q], i), pv[q + 3] = at(b[q], j);
    for (int q = 0; q < 6; ++q) m = std::max({m, std::fabs(pu[q]), std::fabs(pv[q])});
    if (!(m <= 1e150) || !(touch > 0x1p-40 * m)) return false;
    for (int e = 0; e < 6; ++e) {
        const int base = e < 3 ? 0 : 3, p = base + e % 3, q = base + (e + 1) % 3, r = base + (e + 2) % 3;
        const double du = pu[q] - pu[p], dv = pv[q] - pv[p];
        auto side = [&](int x) { return du * (pv[x] - pv[p]) - dv * (pu[x] - pu[p]); };
        const double own = side(r);
        if (own == 0.0 || !std::isfinite(own)) continue;
        const int other = 3 - base;
        bool parted = true;
        for (int x = other; x < other + 3 && parted; ++x) parted = own > 0.0 ? side(x) <= 0.0 : side(x) >= 0.0;
        if (parted) return true;
    }
    return false;
}

// A triangle seen along axis k as parted_by_an_edge sees it: its corners, and per edge (corner e to e + 1) the
// edge's direction and the side its third corner lies on, worked out once for all the pairs it is in.
struct EdgeSides {
    double pu[3], pv[3], du[3], dv[3], own[3];
    double m;  // the largest coordinate
};

EdgeSides edge_sides(const D3 (&v)[3], int k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    EdgeSides s;
    s.m = 0.0;
    for (int q = 0; q < 3; ++q) {
        s.pu[q] = at(v[q], i), s.pv[q] = at(v[q], j);
        s.m = std::max({s.m, std::fabs(s.pu[q]), std::fabs(s.pv[q])});
    }
    for (int e = 0; e < 3; ++e) {
        const int q = (e + 1) % 3, r = (e + 2) % 3;
        s.du[e] = s.pu[q] - s.pu[e], s.dv[e] = s.pv[q] - s.pv[e];
        s.own[e] = s.du[e] * (s.pv[r] - s.pv[e]) - s.dv[e] * (s.pu[r] - s.pu[e]);
    }
    return s;
}

// Whether one of the edges in `edges` (bits: 0-2 a's, 3-5 b's) parts a and b by parted_by_an_edge's own arithmetic:
// where it does, parted_by_an_edge answers true too.
bool parted_at(const EdgeSides& a, const EdgeSides& b, unsigned edges, double touch) {
    const double m = std::max(a.m, b.m);
    if (!(m <= 1e150) || !(touch > 0x1p-40 * m)) return false;
    for (int e = 0; e < 6; ++e) {
        if (!(edges >> e & 1)) continue;
        const EdgeSides& s = e < 3 ? a : b;
        const EdgeSides& o = e < 3 ? b : a;
        const int p = e % 3;
        const double own = s.own[p];
        if (own == 0.0 || !std::isfinite(own)) continue;
        const double du = s.du[p], dv = s.dv[p], u0 = s.pu[p], v0 = s.pv[p];
        bool parted = true;
        for (int x = 0; x < 3 && parted; ++x) {
            const double side = du * (o.pv[x] - v0) - dv * (o.pu[x] - u0);
            parted = own > 0.0 ? side <= 0.0 : side >= 0.0;
        }
        if (parted) return true;
    }
    return false;
}

// The edges through corners a and b share (bits as parted_by_an_edge takes them): a shared edge, else the edges
// at a shared corner, part neighbours in a mesh.
unsigned edges_at_shared(const Int3& a, const Int3& b) {
    const int32_t va[3] = {a.x, a.y, a.z}, vb[3] = {b.x, b.y, b.z};
    unsigned sa = 0, sb = 0;
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
            if (va[p] == vb[q]) sa |= 1u << p, sb |= 1u << q;
    // Edge e of a triangle runs from corner e to corner e + 1.
    auto edges = [](unsigned s) {
        unsigned both = 0, one = 0;
        for (int e = 0; e < 3; ++e) {
            const bool from = s >> e & 1, to = s >> ((e + 1) % 3) & 1;
            if (from && to) both |= 1u << e;
            if (from || to) one |= 1u << e;
        }
        return std::pair{both, one};
    };
    const auto [a_both, a_one] = edges(sa);
    const auto [b_both, b_one] = edges(sb);
    if (a_both | b_both) return a_both | b_both << 3;
    return a_one | b_one << 3;
}

// Whether usable triangles a and b may coincide: normals along one line and every corner of each in the other's
// plane within the corners' rounding (eps) and the tilt its normal may have, and overlapping in that plane; that is,
// not plainly apart and overlapping. Most pairs are plainly apart, at a fraction of the cost: normals apart, or an
// edge parting the two (neighbours in a mesh, the most pairs tested, are parted at a corner they share).
bool normals_apart(const Tri& a, const Tri& b) {
    const double s = dot(a.n, b.n) < 0.0 ? -1.0 : 1.0;
    // The normals' distance against their tilts, squared where that is plain by far more than rounding (the root
    // only at the margin, where it decides as it always did).
    const D3 dn = a.n - b.n * s;
    const double d2 = dot(dn, dn), tilt = a.tau + b.tau, tilt2 = tilt * tilt;
    if (d2 > tilt2 * (1.0 + 1e-7)) return true;
    return !(d2 < tilt2 * (1.0 - 1e-7)) && std::sqrt(d2) > tilt;
}
bool overlapping(const Tri& a, const Tri& b, double eps, int k, double touch) {
    return overlap_in_plane(a.v, b.v, k, touch, parting_edge(a, b)) && corners_in_each_others_plane(a, b, eps);
}

struct Entry {
    uint64_t key;
    uint32_t instance, prim;  // prim: the triangle's number, with kPastFirst where that is so
};
// Marks an entry in a plane cell past its triangle's first offset cell along that normal cell: two such triangles
// share the offset cell before, so this is not the first cell they share.
constexpr uint32_t kPastFirst = uint32_t{1} << 31;
constexpr uint32_t kPrim = kPastFirst - 1;

// The key of plane cell (normal cell ca, cb, cc; offset cell o): ordered as (ca, cb, cc, o).
uint64_t plane_key(int64_t ca, int64_t cb, int64_t cc, int64_t o) {
    return (static_cast<uint64_t>(ca + 128) << 56) | (static_cast<uint64_t>(cb + 128) << 48) |
           (static_cast<uint64_t>(cc + 128) << 40) |
           (static_cast<uint64_t>(o + (int64_t{1} << 39)) & ((uint64_t{1} << 40) - 1));
}

uint64_t hash_key(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    return k ^ (k >> 33);
}

uint64_t square_key(int64_t su, int64_t sv) {
    return static_cast<uint64_t>(su) * 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(sv);
}

// The grid squares (first a, last a, first b, last b) that box r (min a, max a, min b, max b) covers on a grid from
// (a0, b0) of steps (ga, gb); false when they are too many, NaN, or too far out to count in integers.
bool square_span(const std::array<double, 4>& r, double a0, double b0, double ga, double gb,
                 std::array<int64_t, 4>& sp) {
    const double f0 = std::floor((r[0] - a0) / ga), f1 = std::floor((r[1] - a0) / ga);
    const double h0 = std::floor((r[2] - b0) / gb), h1 = std::floor((r[3] - b0) / gb);
    if (!((f1 - f0 + 1.0) * (h1 - h0 + 1.0) <= kSquaresPerTriangle && f1 < kLastSquare && h1 < kLastSquare))
        return false;
    sp = {static_cast<int64_t>(f0), static_cast<int64_t>(f1), static_cast<int64_t>(h0), static_cast<int64_t>(h1)};
    return true;
}

// Triangle q's row in each square of its span.
void put_squares(const std::array<int64_t, 4>& sp, uint32_t q, std::vector<std::pair<uint64_t, uint32_t>>& out) {
    for (int64_t su = sp[0]; su <= sp[1]; ++su)
        for (int64_t sv = sp[2]; sv <= sp[3]; ++sv) out.emplace_back(square_key(su, sv), q);
}

// A triangle's row in a square, with whether its span starts there along a (bit 0) and along b (bit 1): a pair of
// triangles in a square shares no square before it exactly when one of them starts there along each axis.
struct SquareRow {
    uint64_t first;
    uint32_t second;
    uint32_t starts;
};

// Keyed by square_key, or where `height` is not 0 by the square's number from (u0, v0) on a grid `height` high.
void put_squares(const std::array<int64_t, 4>& sp, uint32_t q, std::vector<SquareRow>& out, int64_t u0 = 0,
                 int64_t v0 = 0, int64_t height = 0) {
    for (int64_t su = sp[0]; su <= sp[1]; ++su)
        for (int64_t sv = sp[2]; sv <= sp[3]; ++sv)
            out.push_back(SquareRow{height ? static_cast<uint64_t>((su - u0) * height + (sv - v0)) : square_key(su, sv), q,
                                    static_cast<uint32_t>(su == sp[0]) | static_cast<uint32_t>(sv == sp[2]) << 1});
}


// Sorts (key, index) rows by key, equal keys kept in their order: rows given with their indices ascending come out
// as std::sort orders them. Radix passes of a byte, skipping bytes every key shares.
void sort_by_key(std::vector<SquareRow>& rows, std::vector<SquareRow>& scratch) {
    const size_t n = rows.size();
    if (n < 128) {
        std::sort(rows.begin(), rows.end(), [](const SquareRow& l, const SquareRow& r) {
            return l.first != r.first ? l.first < r.first : l.second < r.second;
        });
        return;
    }
    uint64_t all_and = ~uint64_t{0}, all_or = 0;
    for (const auto& r : rows) all_and &= r.first, all_or |= r.first;
    const uint64_t differ = all_and ^ all_or;  // the bits some keys differ in
    scratch.resize(n);
    size_t count[256];
    for (int shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 255) == 0) continue;
        std::fill(count, count + 256, size_t{0});
        for (const auto& r : rows) ++count[(r.first >> shift) & 255];
        for (size_t b = 0, sum = 0; b < 256; ++b) {
            const size_t c = count[b];
            count[b] = sum;
            sum += c;
        }
        for (const auto& r : rows) scratch[count[(r.first >> shift) & 255]++] = r;
        rows.swap(scratch);
    }
}

// The scene as every pass of the finder sees it: the instances' boxes, the tolerances and the plane cells.
struct Frame {
    TracedPlacement placement;
    std::vector<Box> boxes;
    Box scene;
    double eps = 0.0, touch = 0.0, offset_cell = 0.0;
    D3 centre{};
};

// What one pass looks at: per instance all its triangles (`whole`) or those listed (by number in its mesh); and
// which pairs it weighs: those within one instance (`own`), or those of two instances.
struct Pass {
    std::vector<char> whole;
    std::vector<std::vector<uint32_t>> some;
    // Or those listed for its mesh, where `by_mesh` is set for the instance.
    std::vector<char> by_mesh;
    std::vector<std::vector<uint32_t>> mesh_some;
    bool own = false;
    const std::vector<uint32_t>& listed(const SceneDescription& d, size_t i) const {
        if (i < by_mesh.size() && by_mesh[i]) return mesh_some[static_cast<size_t>(d.instances[i].mesh_id)];
        return some[i];
    }
};

// Whether usable triangle t is bucketed with its normal turned way 0 (as wound) or 1 (turned): a normal within reach
// of the horizontal goes in both ways, else the way that points up.
bool keeps_way(const Tri& t, int way) {
    return !(std::fabs(t.n.z) > 2.0 * kMaxNormalError && (way == 0) != (t.n.z >= 0.0));
}

// The normal cells (first and last per component) that usable triangle t's normal, turned to n, may fall in: its
// rounding reaches them (cells centred on 0 and +-1: the normals of axis-aligned faces reach one cell).
void normal_span(const Tri& t, D3 n, int64_t (&lo)[3], int64_t (&hi)[3]) {
    for (int k = 0; k < 3; ++k) {
        lo[k] = cell(at(n, k) - t.tau + 0.5 * kNormalCell, kNormalCell);
        hi[k] = cell(at(n, k) + t.tau + 0.5 * kNormalCell, kNormalCell);
    }
}

// The offset cells o0 .. o1 of usable triangle t (its normal turned to n) along normal cell (ca, cb, cc)'s centre
// normal r: for two triangles with centroids g1, g2 in one plane (normal m) sharing a point, r.(g1 - g2) =
// m.(g1 - g2) + (r - m).(g1 - g2): within twice the rounding plus |r - m| (no more than |r - n| + tau of either) times
// the sum of their reaches from the centroid. Cells centred on the scene's centre, where a flat scene's ground lies.
void offset_span(const Tri& t, D3 n, int64_t ca, int64_t cb, int64_t cc, D3 centre, double eps, double offset_cell,
                 int64_t& o0, int64_t& o1) {
    const D3 rn{ca * kNormalCell, cb * kNormalCell, cc * kNormalCell};
    const double off = dot(rn, t.c - centre);
    const double err = eps + (norm(rn - n) + t.tau) * t.rho;
    o0 = cell(off - err + 0.5 * offset_cell, offset_cell);
    o1 = cell(off + err + 0.5 * offset_cell, offset_cell);
}

// The plane cells of usable triangle t, as flag_pass buckets them: for each way its normal is kept for, each normal
// cell of normal_span and the offset cells o0 .. o1 of offset_span there, handed to fn(ca, cb, cc, o0, o1). False
// where the offsets span too many cells to be bucketed (fn has had some cells by then).
template <class Fn>
bool each_plane_cell(const Tri& t, D3 centre, double eps, double offset_cell, Fn&& fn) {
    for (int way = 0; way < 2; ++way) {
        if (!keeps_way(t, way)) continue;
        const D3 n = t.n * (way == 0 ? 1.0 : -1.0);
        int64_t lo[3], hi[3];
        normal_span(t, n, lo, hi);
        for (int64_t ca = lo[0]; ca <= hi[0]; ++ca)
            for (int64_t cb = lo[1]; cb <= hi[1]; ++cb)
                for (int64_t cc = lo[2]; cc <= hi[2]; ++cc) {
                    int64_t o0, o1;
                    offset_span(t, n, ca, cb, cc, centre, eps, offset_cell, o0, o1);
                    if (o1 - o0 >= kMaxOffsetCells) return false;
                    fn(ca, cb, cc, o0, o1);
                }
    }
    return true;
}

// Where plane cell `raw` (a key of usable triangle t's, own_cells taken off) stands among t's cells: whether its
// normal cell is t's first (by key) and its offset cell the first of t's along that normal cell. A pair of
// triangles both past the first offset cell share the one before; one of them at its first normal cell and either at
// its first offset cell share none before.
void first_of(const Tri& t, uint64_t raw, D3 centre, double eps, double offset_cell, int8_t& normal_first,
              int8_t& offset_first) {
    const int64_t ca = static_cast<int64_t>(raw >> 56) - 128, cb = static_cast<int64_t>((raw >> 48) & 255) - 128,
                  cc = static_cast<int64_t>((raw >> 40) & 255) - 128;
    const int64_t o = static_cast<int64_t>(raw & ((uint64_t{1} << 40) - 1)) - (int64_t{1} << 39);
    normal_first = 1, offset_first = 1;
    for (int way = 0; way < 2; ++way) {
        if (!keeps_way(t, way)) continue;
        const D3 n = t.n * (way == 0 ? 1.0 : -1.0);
        int64_t lo[3], hi[3];
        normal_span(t, n, lo, hi);
        if (std::tie(lo[0], lo[1], lo[2]) < std::tie(ca, cb, cc)) normal_first = 0;
        if (lo[0] <= ca && ca <= hi[0] && lo[1] <= cb && cb <= hi[1] && lo[2] <= cc && cc <= hi[2]) {
            int64_t o0, o1;
            offset_span(t, n, ca, cb, cc, centre, eps, offset_cell, o0, o1);
            offset_first = o0 >= o;
        }
    }
}

// Whether usable triangle t's plane offsets span too many offset cells to be bucketed (as flag_pass buckets them).
bool offsets_untold(const Tri& t, const Frame& f) {
    return !each_plane_cell(t, f.centre, f.eps, f.offset_cell, [](int64_t, int64_t, int64_t, int64_t, int64_t) {});
}

// Doubtful boxes (around triangles whose plane cannot be told) flag every instance whose box they meet.
void flag_doubtful(const Frame& f, const std::vector<Box>& doubtful, std::vector<char>& flag, CoincidenceStats& st) {
    const size_t n_inst = flag.size();
    const std::vector<Box>& boxes = f.boxes;
    const Box& scene = f.scene;
    const double eps = f.eps;
    // Doubtful boxes meet the instances' boxes through a grid of cells twice the median instance box: a box over
    // too many cells meets every instance; past the budget, the union of such boxes stands for them.
    if (!doubtful.empty()) {
        std::vector<double> extents;
        for (const Box& bx : boxes)
            if (!bx.empty()) extents.push_back(std::max({bx.hi.x - bx.lo.x, bx.hi.y - bx.lo.y, bx.hi.z - bx.lo.z}));
        const auto mid = extents.begin() + static_cast<std::ptrdiff_t>(extents.size() / 2);
        std::nth_element(extents.begin(), mid, extents.end());
        const double h = std::max(2.0 * *mid, 4.0 * eps);
        const Box within = scene.grown(h);
        // The cells of box b, or false when they are too many.
        auto cells_of = [&](const Box& bx, int64_t (&lo)[3], int64_t (&hi)[3]) {
            double count = 1.0;
            for (int k = 0; k < 3; ++k) {
                const double o = at(within.lo, k), top = at(within.hi, k);
                const double l = std::floor((std::clamp(at(bx.lo, k), o, top) - o) / h);
                const double u = std::floor((std::clamp(at(bx.hi, k), o, top) - o) / h);
                count *= u - l + 1.0;
                if (!(count <= kCellsPerBox)) return false;
                lo[k] = static_cast<int64_t>(l), hi[k] = static_cast<int64_t>(u);
            }
            return true;
        };
        auto key_of = [](int64_t x, int64_t y, int64_t z) {
            return (static_cast<uint64_t>(x) * 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(y)) *
                       0xc2b2ae3d27d4eb4full + static_cast<uint64_t>(z);
        };
        std::vector<std::pair<uint64_t, uint32_t>> cells;
        std::vector<uint32_t> wide;  // instances over too many cells
        for (size_t i = 0; i < n_inst; ++i) {
            if (boxes[i].empty()) continue;
            int64_t lo[3], hi[3];
            if (!cells_of(boxes[i], lo, hi)) {
                wide.push_back(static_cast<uint32_t>(i));
                continue;
            }
            for (int64_t x = lo[0]; x <= hi[0]; ++x)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t z = lo[2]; z <= hi[2]; ++z)
                        cells.emplace_back(key_of(x, y, z), static_cast<uint32_t>(i));
        }
        std::sort(cells.begin(), cells.end());
        const double budget = kPairsPerTriangle * static_cast<double>(n_inst + doubtful.size()) + kPairsPerCell;
        double spent = 0.0;
        auto meet = [&](const Box& u, size_t i) {
            if (!flag[i] && u.meets(boxes[i])) flag[i] = 1;
        };
        std::vector<Box> broad;  // doubtful boxes over too many cells, or met past the budget
        for (const Box& u : doubtful) {
            int64_t lo[3], hi[3];
            if (spent > budget || !cells_of(u, lo, hi)) {
                broad.push_back(u);
                continue;
            }
            for (int64_t x = lo[0]; x <= hi[0]; ++x)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t z = lo[2]; z <= hi[2]; ++z) {
                        const uint64_t key = key_of(x, y, z);
                        auto it = std::lower_bound(cells.begin(), cells.end(), std::make_pair(key, 0u));
                        for (; it != cells.end() && it->first == key; ++it) meet(u, it->second), ++spent;
                    }
        }
        // Boxes against a list of instances each, or past the budget their union.
        auto against = [&](const std::vector<Box>& us, size_t n_of, const auto& each) {
            if (us.empty() || n_of == 0) return;
            if (spent + static_cast<double>(us.size()) * static_cast<double>(n_of) > budget) {
                Box all;
                for (const Box& u : us) all.add(u);
                each(all);
                st.unsure += us.size();
            } else {
                for (const Box& u : us) each(u);
                spent += static_cast<double>(us.size()) * static_cast<double>(n_of);
            }
        };
        against(broad, n_inst, [&](const Box& u) {
            for (size_t i = 0; i < n_inst; ++i)
                if (!boxes[i].empty()) meet(u, i);
        });
        against(doubtful, wide.size(), [&](const Box& u) {
            for (uint32_t i : wide) meet(u, i);
        });
    }
}

// `doubt_of` (when given): the boxes of triangles whose plane cannot be told, per instance, kept for the caller to
// meet (their instances flagged here); else they flag the instances they meet here. A pair of triangles is tested in
// the first plane cell the two share only (by key), unless `every_cell`: the reference, which also takes every pair of
// a square one by one (not swept by the boxes' extent), keys squares by square_key alone and asks every edge alike.
void flag_pass(const SceneDescription& d, const std::vector<std::vector<char>>* left_out,
               const MergedInstances* merged, const Frame& f, const Pass& pass, std::vector<char>& flag,
               CoincidenceStats& st, std::vector<std::vector<Box>>* doubt_of = nullptr, bool every_cell = false) {
    const size_t n_inst = d.instances.size();
    const TracedPlacement& frame = f.placement;
    const double eps = f.eps, touch = f.touch, offset_cell = f.offset_cell;
    const D3 centre = f.centre;
    size_t work = 0;
    for (size_t i = 0; i < n_inst; ++i)
        work += pass.whole[i] ? d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size()
                              : pass.listed(d, i).size();
    // Threads pay off on large scenes only.
    const bool threads = work > (size_t{1} << 16);
    // Two cells of one merged group are disjoint boxes of its lattice: their faces meet at most along edges, and an
    // overlap found between them is the rounding of their placed corners (cells placed by translations round their
    // common corners apart), not a coincidence.
    auto one_group = [&](size_t i, size_t j) {
        if (!merged || i == j || i >= merged->group.size() || j >= merged->group.size()) return false;
        return merged->group[i] >= 0 && merged->group[i] == merged->group[j];
    };
    auto skipped = [&](size_t i, size_t j) { return (i == j) != pass.own || one_group(i, j); };

    // Each usable triangle goes into every cell of (canonical normal, offset) its tolerances reach, so that two
    // triangles that may coincide share a cell. Canonical: the normal pointing up; a normal within reach of the
    // horizontal goes in both ways. Triangles that cannot be placed so are kept apart. The work is split in runs of
    // triangles of one instance, so that one big mesh takes every thread.
    std::vector<FramePlacement> places(n_inst);  // of the instances looked at
    std::vector<GivenVertices> given(n_inst);
    struct Run {
        uint32_t instance;
        size_t q0, q1;
    };
    constexpr size_t kRun = size_t{1} << 14;
    std::vector<Run> runs;
    for (size_t i = 0; i < n_inst; ++i) {
        const size_t count = pass.whole[i] ? d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size()
                                           : pass.listed(d, i).size();
        for (size_t q0 = 0; q0 < count; q0 += kRun)
            runs.push_back(Run{static_cast<uint32_t>(i), q0, std::min(count, q0 + kRun)});
    }
    std::vector<std::vector<Entry>> entries_of(runs.size());
    std::vector<std::vector<uint32_t>> untrusted_of(runs.size());
    // An exception (out of memory) must not leave a parallel region: the first is kept and thrown after it.
    std::exception_ptr failure;
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static) if (n_inst > 256 && threads)
    for (int64_t ii = 0; ii < static_cast<int64_t>(n_inst); ++ii) {
        const size_t i = static_cast<size_t>(ii);
        if (!pass.whole[i] && pass.listed(d, i).empty()) continue;
        places[i] = frame_placement(frame, d, static_cast<int32_t>(i));
        given[i] = given_vertices(d, d.instances[i].mesh_id);
    }
    // A mesh looked at whole has its vertices placed once, not once per triangle and cell (not in the reference).
    std::vector<std::vector<PlacedVertex>> vertices_of(n_inst);
    for (size_t i = 0; i < n_inst && !every_cell; ++i)
        if (pass.whole[i])
            vertices_of[i] = placed_vertices(given[i], d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].vertices.size(),
                                             places[i]);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (threads)
    for (int64_t ri = 0; ri < static_cast<int64_t>(runs.size()); ++ri) try {
        const Run& run = runs[static_cast<size_t>(ri)];
        const size_t i = run.instance;
        const InstanceRecord& r = d.instances[i];
        const MeshRecord& mesh = d.meshes[static_cast<size_t>(r.mesh_id)];
        const std::array<double, 3>& mc = frame.mesh_centres[static_cast<size_t>(r.mesh_id)];
        const bool whole = pass.whole[i] != 0;
        const std::vector<uint32_t>& some = pass.listed(d, i);
        std::vector<Entry>& out = entries_of[static_cast<size_t>(ri)];
        out.reserve((run.q1 - run.q0) * 3 / 2);
        // A pass over each instance's own pairs keeps each instance's cells apart.
        const uint64_t own_cells = pass.own ? hash_key(i + 1) : 0;
        const uint32_t past = mesh.indices.size() <= kPrim ? kPastFirst : 0;  // else never marked
        for (size_t q = run.q0; q < run.q1; ++q) {
            const size_t p = whole ? q : some[q];
            const Int3 ix = mesh.indices[p];
            if (left_out_of(left_out, merged, i, static_cast<size_t>(r.mesh_id), p)) continue;
            if (zero_area(given[i], mc, ix)) continue;
            const Tri t = vertices_of[i].empty() ? placed_triangle(given[i], mc, places[i], ix, true)
                                                 : placed_triangle(vertices_of[i], ix);
            const size_t mark = out.size();
            const bool usable =
                t.kind == 0 &&
                each_plane_cell(t, centre, eps, offset_cell, [&](int64_t ca, int64_t cb, int64_t cc, int64_t o0, int64_t o1) {
                    for (int64_t o = o0; o <= o1; ++o)
                        out.push_back(Entry{plane_key(ca, cb, cc, o) ^ own_cells, static_cast<uint32_t>(i),
                                            static_cast<uint32_t>(p) | (o > o0 ? past : 0)});
                });
            if (!usable) {
                out.resize(mark);
                untrusted_of[static_cast<size_t>(ri)].push_back(static_cast<uint32_t>(p));
            }
        }
    } catch (...) {
#pragma omp critical(coincident_failure)
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    // Cells holding one entry hold no pair: drop them before sorting (a shared hash slot only keeps a few more).
    // Two bits a slot: seen, seen again.
    size_t n_entries = 0;
    for (const auto& e : entries_of) n_entries += e.size();
    st.plane_entries += n_entries;
    size_t slots = size_t{1} << 16;
    while (slots < 4 * n_entries) slots *= 2;
    {
    std::vector<std::atomic<uint64_t>> once(slots / 64), twice(slots / 64);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (threads)
    for (int64_t i = 0; i < static_cast<int64_t>(runs.size()); ++i)
        for (const Entry& e : entries_of[static_cast<size_t>(i)]) {
            const uint64_t h = hash_key(e.key) & (slots - 1), bit = uint64_t{1} << (h & 63);
            if (once[h >> 6].fetch_or(bit, std::memory_order_relaxed) & bit)
                twice[h >> 6].fetch_or(bit, std::memory_order_relaxed);
        }
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (threads)
    for (int64_t i = 0; i < static_cast<int64_t>(runs.size()); ++i) {
        std::vector<Entry>& es = entries_of[static_cast<size_t>(i)];
        es.erase(std::remove_if(es.begin(), es.end(),
                                [&](const Entry& e) {
                                    const uint64_t h = hash_key(e.key) & (slots - 1);
                                    return !(twice[h >> 6].load(std::memory_order_relaxed) >> (h & 63) & 1);
                                }),
                 es.end());
    }
    }
    // The entries left, gathered in buckets of whole cells (by the top bits of their hash) and each bucket sorted by
    // cell, then instance and triangle: the order, and so what a cell decides, is the same for any team.
    size_t n_shared = 0;
    for (const auto& es : entries_of) n_shared += es.size();
    int bucket_bits = 0;
    while (bucket_bits < 12 && (n_shared >> bucket_bits) > (size_t{1} << 15)) ++bucket_bits;
    const size_t n_buckets = size_t{1} << bucket_bits;
    auto bucket_of = [&](const Entry& e) {
        return bucket_bits == 0 ? size_t{0} : static_cast<size_t>(hash_key(e.key) >> (64 - bucket_bits));
    };
    // Written whole by the threads below: no zeroing pass first (and its pages are touched by the threads).
    const std::unique_ptr<Entry[]> shared_rows(new Entry[n_shared]);
    Entry* const shared = shared_rows.get();
    std::vector<size_t> bucket_at(n_buckets + 1, 0);
    {
        const int team = threads ? vexa::openmp_thread_count() : 1;
        // Each thread's count per bucket, then where it writes in each.
        std::vector<size_t> at(static_cast<size_t>(team) * n_buckets, 0);
#pragma omp parallel num_threads(team) if (team > 1)
        {
            const size_t t = static_cast<size_t>(omp_get_thread_num());
            size_t* mine = at.data() + t * n_buckets;
#pragma omp for schedule(static)
            for (int64_t i = 0; i < static_cast<int64_t>(runs.size()); ++i)
                for (const Entry& e : entries_of[static_cast<size_t>(i)]) ++mine[bucket_of(e)];
#pragma omp barrier
#pragma omp single
            {
                size_t total = 0;
                for (size_t k = 0; k < n_buckets; ++k) {
                    bucket_at[k] = total;
                    for (size_t u = 0; u < static_cast<size_t>(omp_get_num_threads()); ++u) {
                        const size_t c = at[u * n_buckets + k];
                        at[u * n_buckets + k] = total;
                        total += c;
                    }
                }
                bucket_at[n_buckets] = total;
            }
#pragma omp for schedule(static)
            for (int64_t i = 0; i < static_cast<int64_t>(runs.size()); ++i) {
                std::vector<Entry>& es = entries_of[static_cast<size_t>(i)];
                for (const Entry& e : es) shared[mine[bucket_of(e)]++] = e;
                es = {};
            }
        }
    }
    entries_of = {};
    std::vector<std::vector<uint32_t>> untrusted(n_inst);
    for (size_t k = 0; k < runs.size(); ++k) {
        std::vector<uint32_t>& u = untrusted[runs[k].instance];
        u.insert(u.end(), untrusted_of[k].begin(), untrusted_of[k].end());
    }
    untrusted_of = {};

    // Within a cell: boxes in the plane (turned along the cell's slivers when most of them lie one way), hashed to
    // a grid in the plane, then the exact test for triangles whose boxes share a grid square (each pair in the
    // first square they share). The work stays within a budget per triangle of the cell whatever the layout:
    // triangles that meet at one corner (a fan) are told apart by their angles there, and where the budget would
    // be passed the instances concerned are flagged without the exact test.
    // Buckets are told apart in parallel; a flag is only ever raised, so the flags do not depend on the order.
    auto raised = [&](size_t i) { return __atomic_load_n(&flag[i], __ATOMIC_RELAXED) != 0; };
    auto raise = [&](size_t i) { __atomic_store_n(&flag[i], char{1}, __ATOMIC_RELAXED); };
#pragma omp parallel num_threads(vexa::openmp_thread_count()) if (threads && n_buckets > 1)
    {
        CoincidenceStats ls;
        std::vector<Tri> tris;
        std::vector<Int3> corners_of;  // the triangles' vertex numbers in their meshes
        std::vector<EdgeSides> sides;
        std::vector<std::array<double, 4>> rect;   // min a, max a, min b, max b
        std::vector<std::array<int64_t, 4>> span;  // grid squares: first a, last a, first b, last b
        std::vector<SquareRow> squares, squares_scratch;
        std::vector<uint32_t> order;
        uint32_t all_rows[kPairsInSquare];
        std::vector<uint32_t> big, rest;
        std::vector<char> is_big, marked;
        std::vector<double> ext_a, ext_b;
        struct Corner {
            D3 p;
            uint32_t q;
        };
        std::vector<Corner> corners;
        struct Arc {
            double start, end;
            uint32_t q;
        };
        std::vector<Arc> arcs;
        std::vector<std::pair<uint64_t, uint32_t>> fine;  // a crowded square's finer grid
        std::vector<uint32_t> fine_big;
        std::vector<std::array<int64_t, 4>> fine_span;
        std::vector<char> is_fine_big;
        // Per triangle of the cell: first_of's answers; its plane cells as ranges of keys (one per normal cell),
        // where asked for.
        std::vector<int8_t> normal_first, offset_first;  // -1: not asked yet
        std::vector<uint32_t> range_at, range_end;
        std::vector<std::array<uint64_t, 2>> ranges;
#pragma omp for schedule(dynamic, 1)
        for (int64_t bk = 0; bk < static_cast<int64_t>(n_buckets); ++bk) try {
            const size_t lo = bucket_at[static_cast<size_t>(bk)], hi = bucket_at[static_cast<size_t>(bk) + 1];
            std::sort(shared + lo, shared + hi,
                      [](const Entry& x, const Entry& y) {
                          return x.key != y.key ? x.key < y.key : x.instance != y.instance ? x.instance < y.instance
                                                                                           : (x.prim & kPrim) < (y.prim & kPrim);
                      });
            for (size_t b = lo; b < hi;) {
                size_t e = b + 1;
                while (e < hi && shared[e].key == shared[b].key) ++e;
                const size_t n = e - b;
                bool open = false;  // an instance of the cell not yet flagged: else the cell decides nothing
                for (size_t q = b; q < e && !open; ++q) open = !raised(shared[q].instance);
                if (n < 2 || !open) {
                    b = e;
                    continue;
                }
                ++ls.paired_cells;
                ls.paired_entries += n;
                tris.resize(n);
                rect.resize(n);
                corners_of.resize(n);
                normal_first.assign(n, -1), offset_first.resize(n);
                // A cell's triangles lie apart in their meshes' rows: each row is fetched ahead of its use.
                constexpr size_t kAhead = 8;
                auto corners_at = [&](size_t q) -> const Int3& {
                    const Entry& en = shared[b + q];
                    return d.meshes[static_cast<size_t>(d.instances[en.instance].mesh_id)].indices[en.prim & kPrim];
                };
                for (size_t q = 0; q < std::min(n, kAhead); ++q) __builtin_prefetch(&corners_at(q));
                for (size_t q = 0; q < n; ++q) {
                    if (q + kAhead < n) __builtin_prefetch(&corners_at(q + kAhead));
                    corners_of[q] = corners_at(q);
                    const std::vector<PlacedVertex>& placed = vertices_of[shared[b + q].instance];
                    if (!placed.empty())
                        for (const int32_t v : {corners_of[q].x, corners_of[q].y, corners_of[q].z})
                            __builtin_prefetch(&placed[static_cast<size_t>(v)]);
                }
                for (size_t q = 0; q < n; ++q) {
                    const Entry& en = shared[b + q];
                    const int32_t mesh = d.instances[en.instance].mesh_id;
                    // A triangle in a cell has area (it was usable when placed there).
                    tris[q] = vertices_of[en.instance].empty()
                                  ? placed_triangle(given[en.instance], frame.mesh_centres[static_cast<size_t>(mesh)],
                                                    places[en.instance], corners_of[q], true)
                                  : placed_triangle(vertices_of[en.instance], corners_of[q]);
                }
                // The axis the cell's normals lie along most: every pair of the cell is seen along it.
                const D3 n0 = tris[0].n;
                const int k = std::fabs(n0.x) >= std::fabs(n0.y) && std::fabs(n0.x) >= std::fabs(n0.z) ? 0
                              : std::fabs(n0.y) >= std::fabs(n0.z)                                    ? 1
                                                                                                      : 2;
                const int iu = (k + 1) % 3, iv = (k + 2) % 3;
                sides.resize(n);
                for (size_t q = 0; q < n; ++q) sides[q] = edge_sides(tris[q].v, k);
                // Slivers lying mostly one way: the grid is turned along them, so that their boxes stay thin.
                double ca = 1.0, sa = 0.0;
                if (n > kPairsInSquare) {
                    double c2 = 0.0, s2 = 0.0, slivers = 0.0;
                    for (size_t q = 0; q < n; ++q) {
                        const Tri& t = tris[q];
                        double du = 0.0, dv = 0.0, longest = 0.0;
                        for (int c = 0; c < 3; ++c) {
                            const double eu = at(t.v[(c + 1) % 3], iu) - at(t.v[c], iu);
                            const double ev = at(t.v[(c + 1) % 3], iv) - at(t.v[c], iv);
                            if (eu * eu + ev * ev > longest) longest = eu * eu + ev * ev, du = eu, dv = ev;
                        }
                        const double twice_area = std::fabs(at(t.n, k)) * norm(cross(t.v[1] - t.v[0], t.v[2] - t.v[0]));
                        if (!(longest > 4.0 * twice_area) || !(longest > 0.0)) continue;
                        c2 += (du * du - dv * dv) / longest, s2 += 2.0 * du * dv / longest, slivers += 1.0;
                    }
                    if (slivers > 0.25 * static_cast<double>(n) && std::hypot(c2, s2) > 0.5 * slivers) {
                        const double angle = 0.5 * std::atan2(s2, c2);
                        ca = std::cos(angle), sa = std::sin(angle);
                    }
                }
                for (size_t q = 0; q < n; ++q) {
                    auto& r = rect[q];
                    r = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
                    for (int c = 0; c < 3; ++c) {
                        const double u = at(tris[q].v[c], iu), v = at(tris[q].v[c], iv);
                        const double pa = ca * u + sa * v, pb = ca * v - sa * u;
                        r[0] = std::min(r[0], pa), r[1] = std::max(r[1], pa);
                        r[2] = std::min(r[2], pb), r[3] = std::max(r[3], pb);
                    }
                    // Turned boxes round: the margin keeps two triangles that overlap by more than a touch apart from the
                    // test of their boxes.
                    if (sa != 0.0) r = {r[0] - touch, r[1] + touch, r[2] - touch, r[3] + touch};
                }
                size_t tested = 0;
                const double budget = kPairsPerTriangle * static_cast<double>(n) + kPairsPerCell;
                // Whether no plane cell before this one (by key, own_cells taken off) holds both q and x. A pair not
                // plainly apart is given the exact test in its first shared cell only: the test asks the same of it in
                // every cell (seen along each cell's axis, which could only turn an overlap of the touch depth itself),
                // and the budget still counts the pair in every cell, so that what each cell decides stays as it was.
                range_at.assign(n, ~uint32_t{0});
                range_end.resize(n);
                ranges.clear();
                auto ranges_of = [&](size_t q) {
                    if (range_at[q] == ~uint32_t{0}) {
                        range_at[q] = static_cast<uint32_t>(ranges.size());
                        each_plane_cell(tris[q], centre, eps, offset_cell,
                                        [&](int64_t ca, int64_t cb, int64_t cc, int64_t o0, int64_t o1) {
                                            ranges.push_back({plane_key(ca, cb, cc, o0), plane_key(ca, cb, cc, o1)});
                                        });
                        range_end[q] = static_cast<uint32_t>(ranges.size());
                    }
                };
                auto firsts = [&](size_t q) {
                    if (normal_first[q] >= 0) return;
                    const Entry& en = shared[b + q];
                    first_of(tris[q], en.key ^ (pass.own ? hash_key(en.instance + 1) : 0), centre, eps, offset_cell,
                             normal_first[q], offset_first[q]);
                };
                auto first_shared_here = [&](size_t q, size_t x) {
                    if (every_cell) return true;
                    firsts(q), firsts(x);
                    if (!offset_first[q] && !offset_first[x]) return false;
                    if (normal_first[q] || normal_first[x]) return true;
                    const Entry& eq = shared[b + q];
                    const uint64_t here = eq.key ^ (pass.own ? hash_key(eq.instance + 1) : 0);
                    ranges_of(q), ranges_of(x);
                    for (uint32_t u = range_at[q]; u < range_end[q]; ++u)
                        for (uint32_t w = range_at[x]; w < range_end[x]; ++w) {
                            const uint64_t lo = std::max(ranges[u][0], ranges[w][0]);
                            if (lo < here && lo <= std::min(ranges[u][1], ranges[w][1])) return false;
                        }
                    return true;
                };
                // A pair whose boxes meet (q the later of the cell's rows).
                auto boxes_meet = [&](size_t q, size_t x) {
                    ++ls.boxes_met;
                    const Entry& eq = shared[b + q];
                    const Entry& ex = shared[b + x];
                    // Not the first cell the two share: whatever they are, they are tested there (or not at all).
                    if (!every_cell && (eq.prim & ex.prim & kPastFirst)) return;
                    if (raised(eq.instance) && raised(ex.instance)) return;
                    if (ex.instance == eq.instance && ((ex.prim ^ eq.prim) & kPrim) == 0) return;
                    if (skipped(eq.instance, ex.instance)) return;
                    if (normals_apart(tris[q], tris[x])) return;
                    // Neighbours in one placed mesh share their corners exactly: the edges there part most of them.
                    if (!every_cell && eq.instance == ex.instance &&
                        parted_at(sides[q], sides[x], edges_at_shared(corners_of[q], corners_of[x]), touch))
                        return;
                    if (parted_by_an_edge(tris[q].v, tris[x].v, k, touch)) return;
                    if (!first_shared_here(q, x)) {
                        ++ls.repeated_pairs;
                        return;
                    }
                    if (overlapping(tris[q], tris[x], eps, k, touch)) raise(eq.instance), raise(ex.instance);
                };
                auto test_pair = [&](size_t q, size_t x) {
                    ++tested;
                    const auto& rq = rect[q];
                    const auto& rx = rect[x];
                    if (rx[1] < rq[0] || rq[1] < rx[0] || rx[3] < rq[2] || rq[3] < rx[2]) return;
                    boxes_meet(q, x);
                };
                // The pairs of rows `rows` (ascending) that share no square before this one: as test_pair takes
                // each, counted alike, but those whose boxes are apart along a never visited. `starts` (where
                // given): each row's bits of SquareRow::starts; without it, every pair counts.
                auto sweep = [&](const uint32_t* rows, size_t m, const uint32_t* starts) {
                    // Pairs with a row starting here along a and one along b: all but those of rows that do not
                    // start here along a, or along b.
                    auto pairs = [](size_t c) { return c * (c - (c > 0)) / 2; };
                    size_t not_a = 0, not_b = 0, neither = 0;
                    if (starts)
                        for (size_t y = 0; y < m; ++y) {
                            not_a += !(starts[y] & 1), not_b += !(starts[y] & 2);
                            neither += starts[y] == 0;
                        }
                    tested += pairs(m) - pairs(not_a) - pairs(not_b) + pairs(neither);
                    order.resize(m);
                    for (size_t y = 0; y < m; ++y) {
                        const auto& r = rect[rows[y]];
                        if (!(r[0] <= r[1] && r[2] <= r[3])) {  // a box not ordered (NaN): every pair, one by one
                            for (size_t u = 1; u < m; ++u)
                                for (size_t w = 0; w < u; ++w)
                                    if (!starts || ((starts[u] | starts[w]) == 3)) {
                                        const auto& ru = rect[rows[u]];
                                        const auto& rw = rect[rows[w]];
                                        if (!(rw[1] < ru[0] || ru[1] < rw[0] || rw[3] < ru[2] || ru[3] < rw[2]))
                                            boxes_meet(rows[u], rows[w]);
                                    }
                            return;
                        }
                        // By the boxes' least a (insertion: a square holds few rows).
                        size_t z = y;
                        while (z > 0 && rect[rows[order[z - 1]]][0] > r[0]) order[z] = order[z - 1], --z;
                        order[z] = static_cast<uint32_t>(y);
                    }
                    for (size_t y = 0; y < m; ++y) {
                        const uint32_t u = order[y];
                        const auto& ru = rect[rows[u]];
                        for (size_t z = y + 1; z < m; ++z) {
                            const uint32_t w = order[z];
                            const auto& rw = rect[rows[w]];
                            if (rw[0] > ru[1]) break;
                            if (rw[3] < ru[2] || ru[3] < rw[2]) continue;
                            if (starts && (starts[u] | starts[w]) != 3) continue;
                            boxes_meet(rows[std::max(u, w)], rows[std::min(u, w)]);
                        }
                    }
                };
                // Past the budget: flagged as if coinciding.
                auto unsure = [&](size_t q) {
                    raise(shared[b + q].instance);
                    ++ls.unsure;
                };
                if (n <= kPairsInSquare) {
                    if (every_cell) {  // the reference: every pair, one by one
                        for (size_t q = 1; q < n; ++q)
                            for (size_t x = 0; x < q; ++x) test_pair(q, x);
                    } else {
                        for (size_t q = 0; q < n; ++q) all_rows[q] = static_cast<uint32_t>(q);
                        sweep(all_rows, n, nullptr);
                    }
                    ls.pair_tests += tested;
                    b = e;
                    continue;
                }
                // Grid squares twice the median box along each side; a box over many squares is tested against every box
                // of the cell. Spans are counted in double: a huge triangle among small ones would overflow integers.
                ext_a.resize(n), ext_b.resize(n);
                double a0 = std::numeric_limits<double>::infinity(), b0 = a0;
                for (size_t q = 0; q < n; ++q) {
                    ext_a[q] = rect[q][1] - rect[q][0], ext_b[q] = rect[q][3] - rect[q][2];
                    a0 = std::min(a0, rect[q][0]), b0 = std::min(b0, rect[q][2]);
                }
                const auto mid = static_cast<std::ptrdiff_t>(n / 2);
                std::nth_element(ext_a.begin(), ext_a.begin() + mid, ext_a.end());
                std::nth_element(ext_b.begin(), ext_b.begin() + mid, ext_b.end());
                const double ga = std::max(2.0 * ext_a[n / 2], touch), gb = std::max(2.0 * ext_b[n / 2], touch);
                span.resize(n);
                squares.clear();
                big.clear();
                std::array<int64_t, 4> reach{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};  // of the spans
                for (size_t q = 0; q < n; ++q) {
                    if (!square_span(rect[q], a0, b0, ga, gb, span[q])) {
                        big.push_back(static_cast<uint32_t>(q));
                        span[q] = {1, 0, 1, 0};  // in no square
                        continue;
                    }
                    reach = {std::min(reach[0], span[q][0]), std::max(reach[1], span[q][1]),
                             std::min(reach[2], span[q][2]), std::max(reach[3], span[q][3])};
                }
                // Squares are told apart by their number on the grid the spans reach (a key of few bits, sorted in
                // few passes). Only crowded squares weigh their budgets in the order of square_key: where there
                // are any, the squares are sorted by it again (rows of a square stay in triangle order).
                const bool numbered = !every_cell && reach[0] <= reach[1] &&
                                      static_cast<double>(reach[1] - reach[0] + 1) *
                                              static_cast<double>(reach[3] - reach[2] + 1) < 0x1p62;
                const int64_t height = numbered ? reach[3] - reach[2] + 1 : 0;
                for (size_t q = 0; q < n; ++q)
                    if (span[q][0] <= span[q][1])
                        put_squares(span[q], static_cast<uint32_t>(q), squares, reach[0], reach[2], height);
                ls.grid_squares += squares.size();
                ls.big += big.size();
                sort_by_key(squares, squares_scratch);
                if (numbered) {
                    bool crowded = false;
                    for (size_t s0 = 0, s1 = 0; s0 < squares.size() && !crowded; s0 = s1) {
                        while (s1 < squares.size() && squares[s1].first == squares[s0].first) ++s1;
                        crowded = s1 - s0 > kPairsInSquare;
                    }
                    if (crowded) {
                        for (SquareRow& r : squares) {
                            const int64_t at_u = static_cast<int64_t>(r.first) / height, at_v = static_cast<int64_t>(r.first) % height;
                            r.first = square_key(at_u + reach[0], at_v + reach[2]);
                        }
                        sort_by_key(squares, squares_scratch);
                    }
                }
                // The pair's first shared square is this one: it is tested here only.
                auto first_here = [&](size_t q, size_t x, uint64_t key) {
                    return square_key(std::max(span[q][0], span[x][0]), std::max(span[q][2], span[x][2])) == key;
                };
                marked.assign(n, 0);
                is_fine_big.assign(n, 0);
                fine_span.resize(n);
                for (size_t s0 = 0; s0 < squares.size();) {
                    size_t s1 = s0 + 1;
                    while (s1 < squares.size() && squares[s1].first == squares[s0].first) ++s1;
                    const uint64_t key = squares[s0].first;
                    if (s1 - s0 <= kPairsInSquare && every_cell) {
                        for (size_t y = s0 + 1; y < s1; ++y)
                            for (size_t z = s0; z < y; ++z)
                                if (first_here(squares[y].second, squares[z].second, key))
                                    test_pair(squares[y].second, squares[z].second);
                        s0 = s1;
                        continue;
                    }
                    if (s1 - s0 <= kPairsInSquare) {
                        uint32_t rows[kPairsInSquare], starts[kPairsInSquare];
                        for (size_t y = s0; y < s1; ++y) rows[y - s0] = squares[y].second, starts[y - s0] = squares[y].starts;
                        sweep(rows, s1 - s0, starts);
                        s0 = s1;
                        continue;
                    }
                    // A crowded square. The triangles that share its most shared corner: two of them overlap exactly when
                    // their angles at that corner do (each lies within its angle), sorted and swept in one pass.
                    ++ls.crowded_squares;
                    corners.clear();
                    for (size_t y = s0; y < s1; ++y)
                        for (const D3& p : tris[squares[y].second].v) corners.push_back(Corner{p, squares[y].second});
                    auto before = [](const Corner& l, const Corner& r) {
                        return l.p.x != r.p.x ? l.p.x < r.p.x : l.p.y != r.p.y ? l.p.y < r.p.y : l.p.z < r.p.z;
                    };
                    std::sort(corners.begin(), corners.end(), before);
                    size_t best = 0, best_n = 0;
                    for (size_t c0 = 0; c0 < corners.size();) {
                        size_t c1 = c0 + 1;
                        while (c1 < corners.size() && same_d3(corners[c1].p, corners[c0].p)) ++c1;
                        if (c1 - c0 > best_n) best = c0, best_n = c1 - c0;
                        c0 = c1;
                    }
                    const D3 apex = corners[best].p;
                    arcs.clear();
                    rest.clear();
                    for (size_t y = s0; y < s1; ++y) {
                        const uint32_t q = squares[y].second;
                        const Tri& t = tris[q];
                        int c = 0;
                        while (c < 3 && !same_d3(t.v[c], apex)) ++c;
                        double pu = 0.0, pv = 0.0, qu = 0.0, qv = 0.0;
                        if (c < 3 && best_n > 1) {
                            const D3& p = t.v[(c + 1) % 3];
                            const D3& r = t.v[(c + 2) % 3];
                            pu = at(p, iu) - at(apex, iu), pv = at(p, iv) - at(apex, iv);
                            qu = at(r, iu) - at(apex, iu), qv = at(r, iv) - at(apex, iv);
                        }
                        const double turn = pu * qv - pv * qu;
                        if (c == 3 || best_n < 2 || turn == 0.0 || !std::isfinite(turn)) {
                            rest.push_back(q);
                            continue;
                        }
                        // The angle from the first side counter-clockwise to the second; ends kept exact so that two
                        // triangles sharing a side meet there without overlapping.
                        double from = std::atan2(pv, pu), to = std::atan2(qv, qu);
                        if (turn < 0.0) std::swap(from, to);
                        if (to > from) {
                            arcs.push_back(Arc{from, to, q});
                        } else {
                            arcs.push_back(Arc{from, to + 2.0 * kPi, q});
                            arcs.push_back(Arc{from - 2.0 * kPi, to, q});
                        }
                    }
                    std::sort(arcs.begin(), arcs.end(), [](const Arc& l, const Arc& r) { return l.start < r.start; });
                    double reach = -std::numeric_limits<double>::infinity();
                    uint32_t reacher = 0;
                    // Each arc that starts inside an earlier one flags itself and the one reaching farthest: every arc
                    // overlapping another is flagged so.
                    for (size_t ai = 0; ai < arcs.size(); ++ai) {
                        const Arc& a = arcs[ai];
                        if (a.start < reach) {
                            const size_t ia = shared[b + a.q].instance;
                            if (!skipped(ia, shared[b + reacher].instance)) {
                                raise(ia), raise(shared[b + reacher].instance);
                            } else {
                                // The farthest is a cell of its own group: any other earlier arc it starts inside.
                                for (size_t e = 0; e < ai; ++e)
                                    if (arcs[e].end > a.start && !skipped(ia, shared[b + arcs[e].q].instance) &&
                                        arcs[e].q != a.q)
                                        raise(ia), raise(shared[b + arcs[e].q].instance);
                            }
                        }
                        if (a.end > reach) reach = a.end, reacher = a.q;
                    }
                    // The others against every triangle of the square when that is within the budget; else on a finer
                    // grid of the square's own median box (small triangles crowding a large one's square), when that is.
                    const size_t m = s1 - s0;
                    if (static_cast<double>(tested) + static_cast<double>(rest.size()) * static_cast<double>(m) <= budget) {
                        for (uint32_t q : rest) marked[q] = 1;
                        for (uint32_t q : rest)
                            for (size_t y = s0; y < s1; ++y) {
                                const uint32_t x = squares[y].second;
                                if (x == q || (marked[x] && x < q)) continue;
                                if (first_here(q, x, key)) test_pair(q, x);
                            }
                        for (uint32_t q : rest) marked[q] = 0;
                        s0 = s1;
                        continue;
                    }
                    for (uint32_t q : rest) marked[q] = 1;  // marked: not at the apex
                    ext_a.clear(), ext_b.clear();
                    double fa0 = std::numeric_limits<double>::infinity(), fb0 = fa0;
                    for (size_t y = s0; y < s1; ++y) {
                        const auto& r = rect[squares[y].second];
                        ext_a.push_back(r[1] - r[0]), ext_b.push_back(r[3] - r[2]);
                        fa0 = std::min(fa0, r[0]), fb0 = std::min(fb0, r[2]);
                    }
                    const auto half = static_cast<std::ptrdiff_t>(m / 2);
                    std::nth_element(ext_a.begin(), ext_a.begin() + half, ext_a.end());
                    std::nth_element(ext_b.begin(), ext_b.begin() + half, ext_b.end());
                    const double fa = std::max(2.0 * ext_a[m / 2], touch), fb = std::max(2.0 * ext_b[m / 2], touch);
                    fine.clear();
                    fine_big.clear();
                    for (size_t y = s0; y < s1; ++y) {
                        const uint32_t q = squares[y].second;
                        const auto& r = rect[q];
                        if (!square_span(r, fa0, fb0, fa, fb, fine_span[q])) {
                            fine_big.push_back(q);
                            continue;
                        }
                        put_squares(fine_span[q], q, fine);
                    }
                    std::sort(fine.begin(), fine.end());
                    double work = static_cast<double>(fine_big.size()) * static_cast<double>(m);
                    for (size_t f0 = 0; f0 < fine.size();) {
                        size_t f1 = f0 + 1;
                        while (f1 < fine.size() && fine[f1].first == fine[f0].first) ++f1;
                        work += 0.5 * static_cast<double>(f1 - f0) * static_cast<double>(f1 - f0 - 1);
                        f0 = f1;
                    }
                    if (static_cast<double>(tested) + work > budget) {
                        for (size_t y = s0; y < s1; ++y) unsure(squares[y].second);
                    } else {
                        // Pairs not both at the apex, each in its first shared square of either grid.
                        auto pair = [&](uint32_t q, uint32_t x) {
                            if ((marked[q] || marked[x]) && first_here(q, x, key)) test_pair(q, x);
                        };
                        for (size_t f0 = 0; f0 < fine.size();) {
                            size_t f1 = f0 + 1;
                            while (f1 < fine.size() && fine[f1].first == fine[f0].first) ++f1;
                            for (size_t y = f0 + 1; y < f1; ++y)
                                for (size_t z = f0; z < y; ++z) {
                                    const uint32_t q = fine[y].second, x = fine[z].second;
                                    const auto& sq = fine_span[q];
                                    const auto& sx = fine_span[x];
                                    if (square_key(std::max(sq[0], sx[0]), std::max(sq[2], sx[2])) == fine[f0].first)
                                        pair(q, x);
                                }
                            f0 = f1;
                        }
                        for (uint32_t q : fine_big) is_fine_big[q] = 1;
                        for (uint32_t q : fine_big)
                            for (size_t y = s0; y < s1; ++y) {
                                const uint32_t x = squares[y].second;
                                if (x != q && (!is_fine_big[x] || x < q)) pair(q, x);
                            }
                        for (uint32_t q : fine_big) is_fine_big[q] = 0;
                    }
                    for (uint32_t q : rest) marked[q] = 0;
                    s0 = s1;
                }
                if (!big.empty()) {
                    is_big.assign(n, 0);
                    for (uint32_t q : big) is_big[q] = 1;
                    bool told = false;
                    if (static_cast<double>(tested) + static_cast<double>(big.size()) * static_cast<double>(n) <= budget) {
                        for (uint32_t q : big)
                            for (size_t x = 0; x < n; ++x)
                                if (!is_big[x] || x < q) test_pair(q, x);
                        told = true;
                    } else {
                        // Too many to test against the whole cell: a coarser grid of the big triangles' median box, each
                        // big one against the triangles sharing its squares (the pair in its first shared square); those
                        // over many of these squares against the whole cell.
                        ext_a.clear(), ext_b.clear();
                        for (uint32_t q : big)
                            ext_a.push_back(rect[q][1] - rect[q][0]), ext_b.push_back(rect[q][3] - rect[q][2]);
                        const auto half = static_cast<std::ptrdiff_t>(big.size() / 2);
                        std::nth_element(ext_a.begin(), ext_a.begin() + half, ext_a.end());
                        std::nth_element(ext_b.begin(), ext_b.begin() + half, ext_b.end());
                        const double ka = std::max(2.0 * ext_a[big.size() / 2], touch);
                        const double kb = std::max(2.0 * ext_b[big.size() / 2], touch);
                        fine.clear();
                        fine_big.clear();
                        for (size_t q = 0; q < n; ++q) {
                            const auto& r = rect[q];
                            if (!square_span(r, a0, b0, ka, kb, fine_span[q])) {
                                fine_big.push_back(static_cast<uint32_t>(q));
                                is_fine_big[q] = 1;
                                continue;
                            }
                            put_squares(fine_span[q], static_cast<uint32_t>(q), fine);
                        }
                        std::sort(fine.begin(), fine.end());
                        double work = static_cast<double>(fine_big.size()) * static_cast<double>(n);
                        for (size_t g0 = 0; g0 < fine.size();) {
                            size_t g1 = g0 + 1, bigs = is_big[fine[g0].second];
                            while (g1 < fine.size() && fine[g1].first == fine[g0].first) bigs += is_big[fine[g1++].second];
                            work += static_cast<double>(bigs) * static_cast<double>(g1 - g0);
                            g0 = g1;
                        }
                        if (static_cast<double>(tested) + work <= budget) {
                            for (size_t g0 = 0; g0 < fine.size();) {
                                size_t g1 = g0 + 1;
                                while (g1 < fine.size() && fine[g1].first == fine[g0].first) ++g1;
                                for (size_t y = g0; y < g1; ++y) {
                                    const uint32_t q = fine[y].second;
                                    if (!is_big[q]) continue;
                                    for (size_t z = g0; z < g1; ++z) {
                                        const uint32_t x = fine[z].second;
                                        if (x == q || (is_big[x] && x > q)) continue;
                                        const auto& sq = fine_span[q];
                                        const auto& sx = fine_span[x];
                                        if (square_key(std::max(sq[0], sx[0]), std::max(sq[2], sx[2])) == fine[g0].first)
                                            test_pair(q, x);
                                    }
                                }
                                g0 = g1;
                            }
                            for (uint32_t q : fine_big)
                                for (size_t x = 0; x < n; ++x)
                                    if (x != q && (!is_fine_big[x] || x < q)) test_pair(q, x);
                            told = true;
                        }
                        for (uint32_t q : fine_big) is_fine_big[q] = 0;
                    }
                    if (!told) {
                        // Past the budget: the box of them all stands for them.
                        std::array<double, 4> all = rect[big[0]];
                        for (uint32_t q : big) {
                            all[0] = std::min(all[0], rect[q][0]), all[1] = std::max(all[1], rect[q][1]);
                            all[2] = std::min(all[2], rect[q][2]), all[3] = std::max(all[3], rect[q][3]);
                        }
                        for (size_t x = 0; x < n; ++x) {
                            const auto& rx = rect[x];
                            if (is_big[x] || !(rx[1] < all[0] || all[1] < rx[0] || rx[3] < all[2] || all[3] < rx[2]))
                                unsure(x);
                        }
                    }
                }
                ls.pair_tests += tested;
                b = e;
            }
        } catch (...) {
#pragma omp critical(coincident_failure)
            if (!failure) failure = std::current_exception();
        }
#pragma omp critical(coincident_stats)
        {
            st.paired_cells += ls.paired_cells;
            st.paired_entries += ls.paired_entries;
            st.grid_squares += ls.grid_squares;
            st.big += ls.big;
            st.crowded_squares += ls.crowded_squares;
            st.pair_tests += ls.pair_tests;
            st.repeated_pairs += ls.repeated_pairs;
            st.boxes_met += ls.boxes_met;
            st.unsure += ls.unsure;
        }
    }
    if (failure) std::rethrow_exception(failure);

    // A triangle whose plane cannot be told may coincide with anything its box meets: its instance and every
    // instance whose box meets its own are flagged. Many such triangles in one instance are taken as their union.
    std::vector<Box> doubtful;
    if (doubt_of) doubt_of->assign(n_inst, {});
    for (size_t i = 0; i < n_inst; ++i) {
        if (untrusted[i].empty()) continue;
        flag[i] = 1;
        std::vector<Box>& to = doubt_of ? (*doubt_of)[i] : doubtful;
        Box all;
        for (uint32_t p : untrusted[i]) {
            const Box tb = triangle_box(placed_triangle(d, frame, places[i], i, p)).grown(2.0 * eps);
            if (untrusted[i].size() <= kBoxesPerInstance) to.push_back(tb);
            all.add(tb);
        }
        if (untrusted[i].size() > kBoxesPerInstance) to.push_back(all);
    }
    if (!doubt_of) flag_doubtful(f, doubtful, flag, st);
    for (const auto& u : untrusted) st.untold += u.size();
}

// The scene as the finder sees it, but its offset cells: the frame, the instances' boxes (with `magnitudes`) and
// the scene's, bounded from their meshes' boxes (as given, in double); false when no instance has a box.
bool frame_of(const SceneDescription& d, Frame& f, std::vector<Magnitude>& magnitudes) {
    f.placement = traced_placement(d);
    f.boxes = placed_instance_boxes(d, f.placement, &magnitudes);
    Magnitude magnitude;
    f.scene = Box{};
    for (size_t i = 0; i < f.boxes.size(); ++i) {
        if (f.boxes[i].empty()) continue;
        magnitude = max(magnitude, magnitudes[i]);
        f.scene.add(f.boxes[i]);
    }
    if (f.scene.empty()) return false;
    // Rays start inside the scene, so two surfaces can meet them at one float distance when their planes are
    // apart by less than the rounding of the scene's largest coordinates in its traced frame.
    f.eps = rounding_of(traced_part(magnitude));
    f.touch = placement_rounding_of(traced_part(magnitude), kTouch);
    f.centre = (f.scene.lo + f.scene.hi) * 0.5;
    return true;
}

// The offset tolerance of usable triangle t in the normal cell its normal falls in.
double offset_error_of(const Tri& t, double eps) {
    D3 rn{};
    for (int k = 0; k < 3; ++k) {
        const double r = kNormalCell * static_cast<double>(cell(at(t.n, k) + 0.5 * kNormalCell, kNormalCell));
        (k == 0 ? rn.x : k == 1 ? rn.y : rn.z) = r;
    }
    return eps + (norm(rn - t.n) + t.tau) * t.rho;
}

// A sample of the placed triangles (evenly over all of them): each one's instance, triangle and offset tolerance
// (NaN where it has none: left out, or its plane untold).
struct Sampled {
    std::vector<uint32_t> instance, prim;
    std::vector<double> error;
};

double sampled_error(const SceneDescription& d, const std::vector<std::vector<char>>* left_out,
                     const MergedInstances* merged, const Frame& f, const FramePlacement& placed_at, size_t i,
                     size_t prim) {
    if (left_out_of(left_out, merged, i, static_cast<size_t>(d.instances[i].mesh_id), prim))
        return std::numeric_limits<double>::quiet_NaN();
    const Tri t = placed_triangle(d, f.placement, placed_at, i, prim);
    return t.kind == 0 ? offset_error_of(t, f.eps) : std::numeric_limits<double>::quiet_NaN();
}

void sample_offsets(const SceneDescription& d, const std::vector<std::vector<char>>* left_out,
                    const MergedInstances* merged, const Frame& f, Sampled& s) {
    const size_t n_inst = d.instances.size();
    auto triangles_of = [&](size_t i) {
        return d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size();
    };
    size_t total = 0;
    for (size_t i = 0; i < n_inst; ++i) total += triangles_of(i);
    const size_t stride = std::max<size_t>(1, total / 65536);
    FramePlacement placed_at;
    size_t placed_i = n_inst;
    for (size_t i = 0, at_i = 0, g = 0; g < total; g += stride) {
        while (g >= at_i + triangles_of(i)) at_i += triangles_of(i), ++i;
        if (placed_i != i) placed_at = frame_placement(f.placement, d, static_cast<int32_t>(i)), placed_i = i;
        s.instance.push_back(static_cast<uint32_t>(i));
        s.prim.push_back(static_cast<uint32_t>(g - at_i));
        s.error.push_back(sampled_error(d, left_out, merged, f, placed_at, i, g - at_i));
    }
}

// Offset cells: four times the offset tolerance most triangles have (in the sample), up to a power of two, so that
// moving a few instances (whose triangles' tolerances follow their place) keeps the cells a refit looks again in.
double offset_cell_of(double eps, const std::vector<double>& errors) {
    std::vector<double> sample;
    sample.reserve(errors.size());
    for (const double e : errors)
        if (!std::isnan(e)) sample.push_back(e);
    double offset_cell = eps;
    if (!sample.empty()) {
        auto nth = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() * 9 / 10);
        std::nth_element(sample.begin(), nth, sample.end());
        offset_cell = std::max(offset_cell, 4.0 * *nth);
    }
    const double up = std::exp2(std::ceil(std::log2(offset_cell)));
    return std::isfinite(up) && up >= offset_cell ? up : offset_cell;
}

}  // namespace


}  // namespace vexa

// ---- kept between a build and its refits ----

namespace vexa {

namespace {

using namespace placed;

std::array<double, 9> linear_of(const std::array<double, 12>& m) {
    std::array<double, 9> linear{};
    for (size_t k = 0; k < 3; ++k)
        for (size_t c = 0; c < 3; ++c) linear[3 * k + c] = m[4 * k + c];
    return linear;
}

// The one of alike instances looked at for all: the farthest out, whose placement rounds most.
uint32_t rep_of(const std::vector<uint32_t>& members, const std::vector<Magnitude>& magnitudes) {
    uint32_t rep = members.front();
    for (uint32_t i : members)
        if (magnitudes[i].traced > magnitudes[rep].traced) rep = i;
    return rep;
}

// Whether a pass kept to what the exact tests find (no budget passed): then it is the same for any part of the
// scene that holds every pair it tests.
bool exact(const CoincidenceStats& st) { return st.unsure == 0 && st.crowded_squares == 0; }

std::vector<Box> flattened(const std::vector<std::vector<Box>>& per_instance) {
    std::vector<Box> out;
    for (const auto& b : per_instance) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Per mesh, per triangle: whether it may count as untold (not left out, not of zero area).
std::vector<std::vector<char>> may_count_of(const SceneDescription& d, const Frame& f,
                                            const std::vector<std::vector<char>>* left_out) {
    std::vector<std::vector<char>> may_count(d.meshes.size());
    std::vector<char> used(d.meshes.size(), 0);
    for (const InstanceRecord& r : d.instances) used[static_cast<size_t>(r.mesh_id)] = 1;
    for (size_t m = 0; m < d.meshes.size(); ++m) {
        if (!used[m]) continue;
        const std::vector<Int3>& ix = d.meshes[m].indices;
        may_count[m].resize(ix.size());
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static) if (ix.size() > (size_t{1} << 16))
        for (int64_t t = 0; t < static_cast<int64_t>(ix.size()); ++t) {
            const size_t q = static_cast<size_t>(t);
            const bool out = left_out && m < left_out->size() && q < (*left_out)[m].size() && (*left_out)[m][q];
            may_count[m][q] = !out && !zero_area(d, f.placement, static_cast<int32_t>(m), ix[q]);
        }
    }
    return may_count;
}

// The untold triangles of the instances `looked` at: each one's flag and boxes.
void untold_of(const SceneDescription& d, const Frame& f, const std::vector<Magnitude>& magnitudes,
               const std::vector<char>& looked, const std::vector<std::vector<char>>& may_count,
               const std::vector<std::vector<char>>* left_out, const MergedInstances* merged, CoincidenceKept& k) {
    const size_t n_inst = d.instances.size();
    std::vector<char> exact_only(n_inst, 0);
    for (size_t i = 0; i < n_inst; ++i) exact_only[i] = merged && i < merged->pattern.size() && merged->pattern[i] >= 0;
    const std::vector<Untold> untold = untold_triangles(
        d, f.placement, magnitudes, looked, NearRule{0.0, f.eps, f.offset_cell}, may_count, exact_only,
        kBoxesPerInstance,
        [&](size_t i, const std::vector<uint32_t>& tris, std::vector<Box>& found) {
            const FramePlacement fp = frame_placement(f.placement, d, static_cast<int32_t>(i));
            for (const uint32_t p : tris) {
                found.emplace_back();
                if (left_out_of(left_out, merged, i, static_cast<size_t>(d.instances[i].mesh_id), p)) continue;
                const Tri t = placed_triangle(d, f.placement, fp, i, p);
                if (t.kind == 1 || (t.kind == 0 && !offsets_untold(t, f))) continue;
                found.back() = triangle_box(t).grown(2.0 * f.eps);
            }
        },
        k.structures.get());
    for (size_t i = 0; i < n_inst; ++i) {
        if (!looked[i]) continue;
        const Untold& u = untold[i];
        k.untold_flag[i] = u.count > 0;
        k.untold_doubt[i].clear();
        if (u.count == 0) continue;
        if (u.count <= kBoxesPerInstance)
            k.untold_doubt[i] = u.each;
        else
            k.untold_doubt[i].push_back(u.all);
    }
}

// Which instances untold triangles may be read for: those with a box, not looked at whole.
std::vector<char> untold_looked(const Frame& f, const CoincidenceKept& k) {
    std::vector<char> looked(f.boxes.size(), 0);
    for (size_t i = 0; i < looked.size(); ++i) looked[i] = !f.boxes[i].empty() && !k.whole[i];
    return looked;
}

// Alike instances take up the flag of the one looked at for all, from its own pairs and untold triangles.
std::vector<char> propagated(const CoincidenceKept& k) {
    const size_t n = k.own_flag.size();
    std::vector<char> flag(n, 0);
    for (size_t i = 0; i < n; ++i) flag[i] = k.own_flag[i] | k.untold_flag[i] | k.early_met[i];
    for (size_t g = 0; g < k.members.size(); ++g)
        if (k.rep[g] != CoincidenceKept::kNoInstance && flag[k.rep[g]])
            for (uint32_t i : k.members[g]) flag[i] = 1;
    for (size_t i = 0; i < n; ++i) flag[i] |= k.late_flag[i] | k.late_met[i];
    return flag;
}

// The own pass over the instances in `reps` (each set whole or by its mesh's candidates).
Pass own_pass_of(const CoincidenceKept& k, size_t n_inst, const std::vector<uint32_t>& reps) {
    Pass own;
    own.own = true;
    own.whole.assign(n_inst, 0);
    own.some.resize(n_inst);
    own.by_mesh.assign(n_inst, 0);
    own.mesh_some = k.mesh_some;
    for (uint32_t r : reps) (k.whole[r] ? own.whole[r] : own.by_mesh[r]) = 1;
    return own;
}

std::vector<char> full_run(const SceneDescription& d, CoincidenceKept& k,
                           const std::vector<std::vector<char>>* left_out, const MergedInstances* merged,
                           CoincidenceStats& st, bool every_cell = false) {
    const size_t n_inst = d.instances.size();
    k = CoincidenceKept{};
    k.structures = kept_mesh_structures();
    std::vector<char> flag(n_inst, 0);
    Frame f;
    if (n_inst == 0 || !frame_of(d, f, k.magnitudes)) return flag;
    Sampled sampled;
    sample_offsets(d, left_out, merged, f, sampled);
    f.offset_cell = offset_cell_of(f.eps, sampled.error);
    k.own_flag.assign(n_inst, 0), k.untold_flag.assign(n_inst, 0), k.early_met.assign(n_inst, 0);
    k.late_flag.assign(n_inst, 0), k.late_met.assign(n_inst, 0);
    k.own_doubt.assign(n_inst, {}), k.untold_doubt.assign(n_inst, {}), k.late_doubt.assign(n_inst, {});

    std::map<std::tuple<int32_t, int32_t, std::array<double, 9>>, std::vector<uint32_t>> alike;
    for (size_t i = 0; i < n_inst; ++i) {
        if (f.boxes[i].empty()) continue;
        const int32_t pattern = merged && i < merged->pattern.size() ? merged->pattern[i] : -1;
        alike[{d.instances[i].mesh_id, pattern, linear_of(instance_transform_d(d, static_cast<int32_t>(i)))}]
            .push_back(static_cast<uint32_t>(i));
    }
    std::vector<size_t> placed_times(d.meshes.size(), 0);
    for (size_t i = 0; i < n_inst; ++i) ++placed_times[static_cast<size_t>(d.instances[i].mesh_id)];
    k.group_of.assign(n_inst, -1);
    k.whole.assign(n_inst, 0);
    std::vector<uint32_t> reps;
    std::vector<char> by_mesh(n_inst, 0);
    for (auto& [key, members] : alike) {
        const uint32_t rep = rep_of(members, k.magnitudes);
        for (uint32_t i : members) k.group_of[i] = static_cast<int32_t>(k.members.size());
        k.members.push_back(std::move(members));
        k.rep.push_back(rep);
        k.group_mesh.push_back(std::get<0>(key)), k.group_pattern.push_back(std::get<1>(key));
        k.group_linear.push_back(std::get<2>(key));
        reps.push_back(rep);
        const size_t m = static_cast<size_t>(d.instances[rep].mesh_id);
        // A big mesh placed once is looked at whole where it stands.
        k.whole[rep] = placed_times[m] == 1 && d.meshes[m].indices.size() > kWholeMesh;
        if (!k.whole[rep]) by_mesh[rep] = 1;
    }
    k.mesh_some = own_near_triangles(d, f.placement, k.magnitudes, by_mesh, NearRule{0.0, f.eps, f.offset_cell});
    k.own_bounds = own_near_bounds(d, f.placement, k.magnitudes, by_mesh);
    flag_pass(d, left_out, merged, f, own_pass_of(k, n_inst, reps), k.own_flag, st, &k.own_doubt, every_cell);
    k.may_count = may_count_of(d, f, left_out);
    untold_of(d, f, k.magnitudes, untold_looked(f, k), k.may_count, left_out, merged, k);
    flag_doubtful(f, flattened(k.own_doubt), k.early_met, st);
    const std::vector<Box> untold_boxes = flattened(k.untold_doubt);
    if (!untold_boxes.empty()) flag_doubtful(f, untold_boxes, k.early_met, st);

    Pass others;
    others.whole.assign(n_inst, 0);
    others.some = near_triangles(d, f.placement, f.boxes, k.magnitudes,
                                 NearRule{4.0 * f.eps + f.touch, f.eps, f.offset_cell}, {},
                                 k.structures.get(), merged_together(merged, n_inst));
    if (std::any_of(others.some.begin(), others.some.end(), [](const auto& v) { return !v.empty(); })) {
        flag_pass(d, left_out, merged, f, others, k.late_flag, st, &k.late_doubt, every_cell);
        flag_doubtful(f, flattened(k.late_doubt), k.late_met, st);
    }
    flag = propagated(k);

    k.valid = exact(st);
    k.transforms.resize(n_inst), k.given.resize(n_inst), k.mesh_of.resize(n_inst);
    for (size_t i = 0; i < n_inst; ++i) {
        k.transforms[i] = instance_transform_d(d, static_cast<int32_t>(i));
        k.given[i] = d.instances[i].transform;
        k.mesh_of[i] = d.instances[i].mesh_id;
    }
    if (left_out) k.left_out = *left_out;
    if (merged) k.pattern = merged->pattern, k.group = merged->group;
    k.frame = f.placement.frame;
    k.eps = f.eps, k.touch = f.touch, k.offset_cell = f.offset_cell, k.centre = f.centre;
    k.boxes = std::move(f.boxes);
    k.sample_instance = std::move(sampled.instance), k.sample_prim = std::move(sampled.prim);
    k.sample_error = std::move(sampled.error);
    k.flags = flag;
    k.looked_again = n_inst;
    return flag;
}


}  // namespace

std::vector<char> coincident_instances(const SceneDescription& d, CoincidenceStats* stats,
                                       const std::vector<std::vector<char>>* left_out,
                                       const MergedInstances* merged) {
    CoincidenceKept k;
    CoincidenceStats st;
    std::vector<char> flag = full_run(d, k, left_out, merged, st);
    if (stats) *stats = st;
    return flag;
}

std::vector<char> coincident_instances_every_cell(const SceneDescription& d, CoincidenceStats* stats) {
    CoincidenceKept k;
    CoincidenceStats st;
    std::vector<char> flag = full_run(d, k, nullptr, nullptr, st, true);
    if (stats) *stats = st;
    return flag;
}

std::vector<char> coincident_instances_kept(const SceneDescription& d, CoincidenceKept& k,
                                            const std::vector<std::vector<char>>* left_out,
                                            const MergedInstances* merged, CoincidenceStats* stats) {
    CoincidenceStats st;
    auto full = [&]() {
        std::vector<char> flag = full_run(d, k, left_out, merged, st);
        if (stats) *stats = st;
        return flag;
    };
    const size_t n_inst = d.instances.size();
    static const std::vector<std::vector<char>> kNone;
    static const std::vector<int32_t> kNoInts;
    if (!k.valid || n_inst != k.transforms.size() || d.meshes.size() != k.may_count.size() ||
        (left_out ? *left_out : kNone) != k.left_out || (merged ? merged->pattern : kNoInts) != k.pattern ||
        (merged ? merged->group : kNoInts) != k.group)
        return full();
    std::vector<uint32_t> moved, turned;
    std::vector<char> is_moved(n_inst, 0);
    for (size_t i = 0; i < n_inst; ++i) {
        if (d.instances[i].mesh_id != k.mesh_of[i]) return full();
        const std::array<double, 12> m = instance_transform_d(d, static_cast<int32_t>(i));
        if (m == k.transforms[i] && d.instances[i].transform == k.given[i]) continue;
        // Turned, scaled or sheared otherwise: it joins the instances alike to it now.
        if (linear_of(m) != linear_of(k.transforms[i])) turned.push_back(static_cast<uint32_t>(i));
        moved.push_back(static_cast<uint32_t>(i));
        is_moved[i] = 1;
    }
    if (moved.empty()) {
        if (stats) *stats = st;
        k.looked_again = 0;
        return k.flags;
    }
    // The tolerances follow the scene's extent: where they change, every result may.
    Frame f;
    std::vector<Magnitude> magnitudes;
    if (!frame_of(d, f, magnitudes) || f.placement.frame != k.frame || f.eps != k.eps || f.touch != k.touch ||
        !same_d3(f.centre, k.centre))
        return full();
    for (size_t i = 0; i < n_inst; ++i)
        if (f.boxes[i].empty() != k.boxes[i].empty()) return full();
    std::vector<double> errors = k.sample_error;
    {
        FramePlacement placed_at;
        size_t placed_i = n_inst;
        for (size_t s = 0; s < errors.size(); ++s) {
            const size_t i = k.sample_instance[s];
            if (!is_moved[i]) continue;
            if (placed_i != i) placed_at = frame_placement(f.placement, d, static_cast<int32_t>(i)), placed_i = i;
            errors[s] = sampled_error(d, left_out, merged, f, placed_at, i, k.sample_prim[s]);
        }
    }
    f.offset_cell = offset_cell_of(f.eps, errors);
    if (f.offset_cell != k.offset_cell) return full();

    // Instances turned otherwise leave their alike ones for those alike to them now (or a group of their own).
    constexpr uint32_t kNoRep = CoincidenceKept::kNoInstance;
    std::vector<char> touched(k.members.size(), 0);
    if (!turned.empty()) {
        using Key = std::tuple<int32_t, int32_t, std::array<double, 9>>;
        std::map<Key, size_t> group_with;
        for (size_t g = 0; g < k.members.size(); ++g) group_with[{k.group_mesh[g], k.group_pattern[g], k.group_linear[g]}] = g;
        for (uint32_t i : turned) {
            const int32_t from = k.group_of[i];
            if (from < 0) continue;
            std::vector<uint32_t>& left = k.members[static_cast<size_t>(from)];
            left.erase(std::find(left.begin(), left.end(), i));
            touched[static_cast<size_t>(from)] = 1;
            const int32_t pattern = merged && i < merged->pattern.size() ? merged->pattern[i] : -1;
            const Key key{d.instances[i].mesh_id, pattern, linear_of(instance_transform_d(d, static_cast<int32_t>(i)))};
            auto it = group_with.find(key);
            if (it == group_with.end()) {
                it = group_with.emplace(key, k.members.size()).first;
                k.members.emplace_back();
                k.rep.push_back(kNoRep);
                k.group_mesh.push_back(std::get<0>(key)), k.group_pattern.push_back(std::get<1>(key));
                k.group_linear.push_back(std::get<2>(key));
                touched.push_back(0);
            }
            std::vector<uint32_t>& to = k.members[it->second];
            to.insert(std::lower_bound(to.begin(), to.end(), i), i);
            k.group_of[i] = static_cast<int32_t>(it->second);
            touched[it->second] = 1;
        }
    }
    // Alike instances with one moved look again at the one looked at for all when that changed or moved.
    std::vector<uint32_t> seeds = moved, changed_reps, reps(k.rep);
    for (uint32_t i : moved)
        if (k.group_of[i] >= 0) touched[static_cast<size_t>(k.group_of[i])] = 1;
    for (size_t g = 0; g < touched.size(); ++g) {
        if (!touched[g]) continue;
        const uint32_t old_rep = k.rep[g];
        const uint32_t rep = k.members[g].empty() ? kNoRep : rep_of(k.members[g], magnitudes);
        if (rep == old_rep && (rep == kNoRep || !is_moved[rep])) continue;
        reps[g] = rep;
        if (rep != kNoRep) changed_reps.push_back(rep), seeds.push_back(rep);
        if (old_rep != kNoRep) seeds.push_back(old_rep);
    }
    {
        std::vector<char> by_mesh(n_inst, 0);
        for (uint32_t r : reps)
            if (r != kNoRep && !k.whole[r]) by_mesh[r] = 1;
        // Each mesh's own candidates were found for bounds that hold the placements looked at now (found for
        // tighter ones, they would be fewer: the same pairs coincide, the same planes are untold).
        const std::vector<std::vector<double>> now = own_near_bounds(d, f.placement, magnitudes, by_mesh);
        for (size_t m = 0; m < now.size(); ++m) {
            const std::vector<double>& a = now[m];
            const std::vector<double>& b = k.own_bounds[m];
            // stretch, shrink, skew, tilt, ok, any
            if (!(a[0] <= b[0] && a[1] >= b[1] && a[2] <= b[2] && a[3] <= b[3] && a[4] == b[4] && a[5] == b[5]))
                return full();
        }
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    // Every finder's reach past an instance's box: the near rule's margin, and the doubtful boxes' growth.
    const double reach = 8.0 * f.eps + f.touch;
    const MovedNeighbourhood nb = moved_neighbourhood(f.boxes, k.boxes, seeds, reach);
    const std::vector<uint32_t>& again = nb.again_list;

    // Own pairs of the instances looked at for their alike ones anew.
    CoincidenceKept next;  // the parts found again
    next.own_flag.assign(n_inst, 0);
    std::vector<std::vector<Box>> own_doubt;
    CoincidenceStats local;
    if (!changed_reps.empty()) flag_pass(d, left_out, merged, f, own_pass_of(k, n_inst, changed_reps), next.own_flag,
                                         local, &own_doubt);
    // Untold triangles of the instances looked at again.
    std::vector<char> looked(n_inst, 0);
    for (uint32_t a : again) looked[a] = !f.boxes[a].empty() && !k.whole[a];
    next.structures = k.structures;
    next.untold_flag = k.untold_flag;
    next.untold_doubt.resize(n_inst);
    for (uint32_t a : again) next.untold_doubt[a].clear();
    untold_of(d, f, magnitudes, looked, k.may_count, left_out, merged, next);
    // Pairs of two instances: each looked at again against every instance its box meets.
    std::vector<Box> partners(n_inst);
    for (size_t i = 0; i < n_inst; ++i)
        if (nb.partner[i]) partners[i] = f.boxes[i];
    Pass others;
    others.whole.assign(n_inst, 0);
    others.some = near_triangles(d, f.placement, partners, magnitudes,
                                 NearRule{4.0 * f.eps + f.touch, f.eps, f.offset_cell},
                                 [&](size_t i, size_t j) { return nb.again[i] || nb.again[j]; },
                                 k.structures.get(), merged_together(merged, n_inst));
    next.late_flag.assign(n_inst, 0);
    std::vector<std::vector<Box>> late_doubt(n_inst);
    if (std::any_of(others.some.begin(), others.some.end(), [](const auto& v) { return !v.empty(); }))
        flag_pass(d, left_out, merged, f, others, next.late_flag, local, &late_doubt);
    if (!exact(local)) return full();

    // Taken up: the parts found again replace those kept.
    for (size_t g = 0; g < reps.size(); ++g)
        if (reps[g] != k.rep[g] && k.rep[g] != kNoRep) {
            k.own_flag[k.rep[g]] = 0;
            k.own_doubt[k.rep[g]].clear();
        }
    for (uint32_t r : changed_reps) {
        k.own_flag[r] = next.own_flag[r];
        k.own_doubt[r] = std::move(own_doubt[r]);
    }
    k.rep = std::move(reps);
    for (uint32_t a : again) {
        k.untold_flag[a] = next.untold_flag[a];
        k.untold_doubt[a] = std::move(next.untold_doubt[a]);
        k.late_flag[a] = next.late_flag[a];
        k.late_doubt[a] = std::move(late_doubt[a]);
    }
    // Doubtful boxes meet the instances looked at again: the boxes of each instance whose box meets theirs.
    const BoxGrid grid(f.boxes, reach);
    for (uint32_t a : again) {
        char early = 0, late = 0;
        if (!f.boxes[a].empty()) {
            auto meet = [&](uint32_t j) {
                for (const Box& b : k.own_doubt[j]) early |= b.meets(f.boxes[a]);
                for (const Box& b : k.untold_doubt[j]) early |= b.meets(f.boxes[a]);
                for (const Box& b : k.late_doubt[j]) late |= b.meets(f.boxes[a]);
            };
            meet(a);
            grid.each_meeting(f.boxes[a], meet);
        }
        k.early_met[a] = early, k.late_met[a] = late;
    }
    for (uint32_t i : moved) k.transforms[i] = instance_transform_d(d, static_cast<int32_t>(i)), k.given[i] = d.instances[i].transform;
    k.boxes = std::move(f.boxes);
    k.magnitudes = std::move(magnitudes);
    k.sample_error = std::move(errors);
    k.flags = propagated(k);
    k.looked_again = again.size();
    st = local;
    if (stats) *stats = st;
    return k.flags;
}

}  // namespace vexa
