#include "scene/near_triangles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "physics/cpu_threads.hpp"

namespace vexa::placed {

namespace {

constexpr double kHalfPi = 1.57079632679489661923;
// Triangles a leaf of a mesh's hierarchy holds.
constexpr uint32_t kLeafTriangles = 4;
// Bounds computed in double are widened by this share, and normals compared with this much more reach, so that
// their own rounding never drops a pair the finders would see.
constexpr double kSlack = 1e-6;
constexpr double kNormalSlack = 1e-9;
// Node pairs a big mesh's own pass is split into before threads take them.
constexpr size_t kSelfTasks = 4096;

bool finite(const Box& b) { return std::isfinite(b.lo.x + b.lo.y + b.lo.z + b.hi.x + b.hi.y + b.hi.z); }

// A triangle in its mesh's own frame: its box, unit normal (any winding), the ratio of its longest side to twice
// its area (how far rounding tilts it, per unit of rounding) and the reach of its corners from the centroid.
struct Shape {
    D3 v[3]{};
    Box box;
    D3 n{0.0, 0.0, 1.0};
    double ratio = std::numeric_limits<double>::infinity(), rho = 0.0;
};

// A node of a mesh's hierarchy: the box of its triangles, a cone of the lines of their normals (axis, half-angle;
// a right angle holds every line), the largest and least ratio and the largest reach among them.
struct Node {
    Box box;
    D3 axis{0.0, 0.0, 1.0};
    double alpha = kHalfPi, ratio = 0.0, rho = 0.0;
    double sin_alpha = 1.0, chord = 2.0;  // sin alpha, 2 sin(alpha / 2)
    uint32_t first = 0, count = 0;
    int32_t left = -1, right = -1;
};

struct MeshTree {
    std::vector<Shape> shape;    // by triangle
    std::vector<uint32_t> order;  // triangles in leaf order (those with corners out of range left out)
    std::vector<Node> nodes;      // root first
};

// The angle between the lines of unit vectors a and b, in [0, pi/2].
double line_angle(D3 a, D3 b) { return std::atan2(norm(cross(a, b)), std::fabs(dot(a, b))); }

Shape shape_of(const SceneDescription& d, int32_t mesh, const Int3& ix) {
    Shape s;
    const size_t nv = d.meshes[static_cast<size_t>(mesh)].vertices.size();
    const int32_t v[3] = {ix.x, ix.y, ix.z};
    D3 p[3];
    for (int q = 0; q < 3; ++q) {
        if (v[q] < 0 || static_cast<size_t>(v[q]) >= nv) return Shape{};
        const std::array<double, 3> g = mesh_vertex_d(d, mesh, v[q]);
        p[q] = D3{g[0], g[1], g[2]};
        s.v[q] = p[q];
        s.box.add(p[q]);
    }
    const D3 e0 = p[1] - p[0], e1 = p[2] - p[1], e2 = p[0] - p[2];
    const D3 cr = cross(e0, p[2] - p[0]);
    const double twice_area = norm(cr);
    const double longest = std::sqrt(std::max({dot(e0, e0), dot(e1, e1), dot(e2, e2)}));
    const D3 c = (p[0] + p[1] + p[2]) * (1.0 / 3.0);
    for (const D3& q : p) s.rho = std::max(s.rho, norm(q - c));
    if (twice_area > 0.0 && std::isfinite(twice_area) && std::isfinite(longest)) {
        s.n = cr * (1.0 / twice_area);
        s.ratio = longest / twice_area;
    }
    return s;
}

// The hierarchy of a mesh's triangles: halves at the median centroid along the longest side of the centroids' box.
MeshTree tree_of(const SceneDescription& d, int32_t mesh) {
    const MeshRecord& m = d.meshes[static_cast<size_t>(mesh)];
    MeshTree t;
    t.shape.resize(m.indices.size());
    std::vector<D3> centroid(m.indices.size());
    for (size_t q = 0; q < m.indices.size(); ++q) {
        t.shape[q] = shape_of(d, mesh, m.indices[q]);
        if (t.shape[q].box.empty()) continue;
        t.order.push_back(static_cast<uint32_t>(q));
        centroid[q] = (t.shape[q].box.lo + t.shape[q].box.hi) * 0.5;
    }
    if (t.order.empty()) return t;
    t.nodes.reserve(2 * (t.order.size() / kLeafTriangles + 1));
    t.nodes.push_back(Node{});
    t.nodes[0].count = static_cast<uint32_t>(t.order.size());
    std::vector<int32_t> todo{0};
    while (!todo.empty()) {
        const int32_t at_node = todo.back();
        todo.pop_back();
        const uint32_t first = t.nodes[static_cast<size_t>(at_node)].first;
        const uint32_t count = t.nodes[static_cast<size_t>(at_node)].count;
        if (count <= kLeafTriangles) continue;
        Box cb;
        for (uint32_t k = first; k < first + count; ++k) cb.add(centroid[t.order[k]]);
        const D3 ext = cb.hi - cb.lo;
        const int axis = ext.x >= ext.y && ext.x >= ext.z ? 0 : ext.y >= ext.z ? 1 : 2;
        const auto b = t.order.begin() + first, mid = b + count / 2, e = b + count;
        std::nth_element(b, mid, e, [&](uint32_t x, uint32_t y) { return at(centroid[x], axis) < at(centroid[y], axis); });
        Node l, r;
        l.first = first, l.count = count / 2;
        r.first = first + count / 2, r.count = count - count / 2;
        const int32_t li = static_cast<int32_t>(t.nodes.size());
        t.nodes.push_back(l), t.nodes.push_back(r);
        t.nodes[static_cast<size_t>(at_node)].left = li, t.nodes[static_cast<size_t>(at_node)].right = li + 1;
        todo.push_back(li), todo.push_back(li + 1);
    }
    // Children come after their parents: filled from the back, each node from its children or its triangles.
    for (size_t k = t.nodes.size(); k-- > 0;) {
        Node& n = t.nodes[k];
        if (n.left < 0) {
            bool told = true;
            D3 sum{0.0, 0.0, 0.0};
            for (uint32_t q = n.first; q < n.first + n.count; ++q) {
                const Shape& s = t.shape[t.order[q]];
                n.box.add(s.box);
                n.ratio = std::max(n.ratio, s.ratio), n.rho = std::max(n.rho, s.rho);
                told = told && std::isfinite(s.ratio);
                sum = sum + s.n * (dot(s.n, sum) < 0.0 ? -1.0 : 1.0);
            }
            const double len = norm(sum);
            if (told && len > 0.0) {
                n.axis = sum * (1.0 / len);
                n.alpha = 0.0;
                for (uint32_t q = n.first; q < n.first + n.count; ++q)
                    n.alpha = std::max(n.alpha, line_angle(n.axis, t.shape[t.order[q]].n));
            }
            continue;
        }
        const Node& a = t.nodes[static_cast<size_t>(n.left)];
        const Node& b = t.nodes[static_cast<size_t>(n.right)];
        n.box = a.box, n.box.add(b.box);
        n.ratio = std::max(a.ratio, b.ratio), n.rho = std::max(a.rho, b.rho);
        const D3 sum = a.axis + b.axis * (dot(a.axis, b.axis) < 0.0 ? -1.0 : 1.0);
        const double len = norm(sum);
        if (a.alpha < kHalfPi && b.alpha < kHalfPi && len > 0.0) {
            n.axis = sum * (1.0 / len);
            n.alpha = std::min(kHalfPi, std::max(line_angle(n.axis, a.axis) + a.alpha, line_angle(n.axis, b.axis) + b.alpha));
        }
    }
    for (Node& n : t.nodes) n.sin_alpha = std::sin(n.alpha), n.chord = 2.0 * std::sin(0.5 * n.alpha);
    return t;
}

// An upper bound on the largest singular value of 3 x 3 matrix a: the square root of the largest absolute row sum
// of a^T a (exact for a turn and a uniform scale).
double largest_stretch(const double (&a)[9]) {
    double worst = 0.0;
    for (int r = 0; r < 3; ++r) {
        double sum = 0.0;
        for (int c = 0; c < 3; ++c)
            sum += std::fabs(a[r] * a[c] + a[3 + r] * a[3 + c] + a[6 + r] * a[6 + c]);
        worst = std::max(worst, sum);
    }
    return std::sqrt(worst);
}

// An instance's placement as the hierarchy sees it: its linear part and translation in the traced frame, the
// cofactor matrix (which takes a normal times twice the area to the placed one), bounds on how much it and its
// cofactor stretch and how much it shrinks, twice the corners' rounding at the instance's magnitude, and the factor
// that takes a triangle's ratio to the most tilt rounding may give it placed whatever its normal (sides grow by at
// most the largest stretch, areas shrink by at most the square of the least).
struct View {
    double m[9]{}, cof[9]{};
    D3 t{0.0, 0.0, 0.0}, centre{0.0, 0.0, 0.0};
    double stretch = 1.0, shrink = 1.0, cof_stretch = 1.0, skew = 1.0, rounding = 0.0, tilt = 0.0;
    bool ok = false;
};

View view_of(const SceneDescription& d, const TracedPlacement& frame, size_t i, const Magnitude& magnitude) {
    View v;
    const FramePlacement f = frame_placement(frame, d, static_cast<int32_t>(i));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v.m[3 * r + c] = f.m[4 * r + c];
    v.t = D3{f.m[3], f.m[7], f.m[11]};
    v.centre = f.centre;
    const double* a = v.m;
    v.cof[0] = a[4] * a[8] - a[5] * a[7], v.cof[1] = a[5] * a[6] - a[3] * a[8], v.cof[2] = a[3] * a[7] - a[4] * a[6];
    v.cof[3] = a[2] * a[7] - a[1] * a[8], v.cof[4] = a[0] * a[8] - a[2] * a[6], v.cof[5] = a[1] * a[6] - a[0] * a[7];
    v.cof[6] = a[1] * a[5] - a[2] * a[4], v.cof[7] = a[2] * a[3] - a[0] * a[5], v.cof[8] = a[0] * a[4] - a[1] * a[3];
    const double det = a[0] * v.cof[0] + a[1] * v.cof[1] + a[2] * v.cof[2];
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return v;
    double inv[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) inv[3 * r + c] = v.cof[3 * c + r] / det;
    v.stretch = largest_stretch(v.m) * (1.0 + kSlack);
    const double inverse = largest_stretch(inv) * (1.0 + kSlack);
    if (!(inverse > 0.0) || !std::isfinite(inverse) || !std::isfinite(v.stretch)) return v;
    v.shrink = 1.0 / inverse;
    v.skew = v.stretch * inverse;
    v.skew *= v.skew;
    v.cof_stretch = largest_stretch(v.cof) * (1.0 + kSlack);
    v.rounding = 2.0 * corner_rounding_of(magnitude) * (1.0 + kSlack);
    v.tilt = v.rounding * v.stretch * inverse * inverse * (1.0 + kSlack);
    v.ok = std::isfinite(v.tilt) && std::isfinite(v.cof_stretch) && std::isfinite(v.t.x + v.t.y + v.t.z);
    return v;
}

// What the near test reads of a triangle or a node as placed: its box, the most tilt its normals may have, the
// reach of its corners, and the cone of its normals' lines.
struct Placed {
    Box box;
    D3 axis;
    double alpha, tau, rho;
};

// A triangle whose tilt passes this has a plane that cannot be told: it is never near as a plane.
constexpr double kTiltLimit = kNormalCell / 2.0;

// The box placement v puts over box b (of the mesh's frame), widened by its rounding.
Box placed_box(const View& v, const Box& b) {
    const D3 c = (b.lo + b.hi) * 0.5 - v.centre, h = (b.hi - b.lo) * 0.5;
    const double* m = v.m;
    const D3 pc = D3{m[0] * c.x + m[1] * c.y + m[2] * c.z, m[3] * c.x + m[4] * c.y + m[5] * c.z,
                     m[6] * c.x + m[7] * c.y + m[8] * c.z} + v.t;
    const D3 ph{std::fabs(m[0]) * h.x + std::fabs(m[1]) * h.y + std::fabs(m[2]) * h.z,
                std::fabs(m[3]) * h.x + std::fabs(m[4]) * h.y + std::fabs(m[5]) * h.z,
                std::fabs(m[6]) * h.x + std::fabs(m[7]) * h.y + std::fabs(m[8]) * h.z};
    const D3 pm{std::fabs(m[0]) * std::fabs(c.x) + std::fabs(m[1]) * std::fabs(c.y) + std::fabs(m[2]) * std::fabs(c.z),
                std::fabs(m[3]) * std::fabs(c.x) + std::fabs(m[4]) * std::fabs(c.y) + std::fabs(m[5]) * std::fabs(c.z),
                std::fabs(m[6]) * std::fabs(c.x) + std::fabs(m[7]) * std::fabs(c.y) + std::fabs(m[8]) * std::fabs(c.z)};
    const double pad = 1e-9 * (norm(pm) + norm(ph) + norm(v.t)) + 1e-300;
    return Box{pc - ph, pc + ph}.grown(pad);
}

Placed placed_of(const View& v, Placed p, D3 axis, double alpha, double sin_alpha, double chord, double ratio,
                 double rho);

Placed placed_of(const View& v, const Box& box, D3 axis, double alpha, double ratio, double rho) {
    Placed p;
    p.box = placed_box(v, box);
    const double sin_alpha = alpha == 0.0 ? 0.0 : alpha >= kHalfPi ? 1.0 : std::sin(alpha);
    const double chord = alpha == 0.0 ? 0.0 : 2.0 * std::sin(0.5 * alpha);
    return placed_of(v, p, axis, alpha, sin_alpha, chord, ratio, rho);
}

Placed placed_of(const View& v, Placed p, D3 axis, double alpha, double sin_alpha, double chord, double ratio,
                 double rho) {
    p.rho = v.stretch * rho;
    const double* c = v.cof;
    const D3 a{c[0] * axis.x + c[1] * axis.y + c[2] * axis.z, c[3] * axis.x + c[4] * axis.y + c[5] * axis.z,
               c[6] * axis.x + c[7] * axis.y + c[8] * axis.z};
    const double len = norm(a);
    // Twice a placed area is |cof n| times twice the area: bounded over the cone from its axis.
    const double spread = alpha >= kHalfPi ? std::numeric_limits<double>::infinity() : v.cof_stretch * chord;
    const double area_lo = std::max(v.shrink * v.shrink, (len - spread) * (1.0 - kSlack));
    p.tau = v.rounding * v.stretch * ratio / area_lo * (1.0 + kSlack) + 1.01e-12;
    p.axis = len > 0.0 ? a * (1.0 / len) : D3{0.0, 0.0, 1.0};
    // A linear map b tilts lines within a cone by at most its squared condition number (sin to sin; skew).
    const double s = v.skew * sin_alpha * (1.0 + kSlack);
    p.alpha = alpha >= kHalfPi || !(s < 1.0) || !(len > 0.0) ? kHalfPi : s == 0.0 ? 0.0 : std::asin(s);
    return p;
}

// The gap two near-coplanar triangles of these tilts and reaches may keep where they overlap seen along their
// normals' main axis (each corner within 2 eps and its tilt over its reach of the other's plane; that axis holds
// at least half of either unit normal), with margin.
double gap_of(const NearRule& rule, double tau, double rho) { return 1.1 * (4.0 * rule.eps + 4.0 * tau * rho); }

// Whether normals along lines at least phi apart (placed) may still pass as one plane for tilts summing to tau.
bool alike(double phi, double tau) {
    return !(phi > 0.0) || 2.0 * std::sin(0.5 * std::min(phi, kHalfPi)) <= tau * (1.0 + kSlack) + kNormalSlack;
}

// Triangles whose planes cannot be told are never near as planes (the finders keep them apart), so each tilt
// counts up to that limit only.
bool near(const NearRule& rule, const Placed& a, const Placed& b) {
    const double tau = std::min(a.tau, kTiltLimit) + std::min(b.tau, kTiltLimit);
    const double reach = rule.margin + gap_of(rule, tau, a.rho + b.rho);
    if (!a.box.grown(reach).meets(b.box) && finite(a.box) && finite(b.box)) return false;
    return alike(line_angle(a.axis, b.axis) - a.alpha - b.alpha, tau);
}

Placed placed_node(const View& v, const Node& n) {
    Placed p;
    p.box = placed_box(v, n.box);
    return placed_of(v, p, n.axis, n.alpha, n.sin_alpha, n.chord, n.ratio, n.rho);
}
Placed placed_triangle(const View& v, const Shape& s) {
    return placed_of(v, s.box, s.n, std::isfinite(s.ratio) ? 0.0 : kHalfPi, s.ratio, s.rho);
}

double extent(const Box& b) { return norm(b.hi - b.lo); }

// The triangles of instance i (tree ti, placement vi) and j near one another, into rows (instance, triangle).
struct PairStep {
    int32_t a, b;
    Placed pa, pb;
};

void near_pair(const NearRule& rule, uint32_t i, const MeshTree& ti, const View& vi, uint32_t j, const MeshTree& tj,
               const View& vj, std::vector<std::pair<uint32_t, uint32_t>>& rows, std::vector<PairStep>& stack) {
    if (ti.nodes.empty() || tj.nodes.empty()) return;
    if (!vi.ok || !vj.ok) {
        for (uint32_t q : ti.order) rows.emplace_back(i, q);
        for (uint32_t q : tj.order) rows.emplace_back(j, q);
        return;
    }
    stack.clear();
    {
        const Placed pa = placed_node(vi, ti.nodes[0]), pb = placed_node(vj, tj.nodes[0]);
        if (near(rule, pa, pb)) stack.push_back(PairStep{0, 0, pa, pb});
    }
    Placed tb[kLeafTriangles];
    // Node pairs met are near; each child is placed once, where it is split off.
    while (!stack.empty()) {
        const PairStep st = stack.back();
        stack.pop_back();
        const Node& na = ti.nodes[static_cast<size_t>(st.a)];
        const Node& nb = tj.nodes[static_cast<size_t>(st.b)];
        if (na.left < 0 && nb.left < 0) {
            for (uint32_t y = 0; y < nb.count; ++y) tb[y] = placed_triangle(vj, tj.shape[tj.order[nb.first + y]]);
            for (uint32_t x = na.first; x < na.first + na.count; ++x) {
                const uint32_t qa = ti.order[x];
                const Placed ta = placed_triangle(vi, ti.shape[qa]);
                for (uint32_t y = 0; y < nb.count; ++y)
                    if (near(rule, ta, tb[y])) rows.emplace_back(i, qa), rows.emplace_back(j, tj.order[nb.first + y]);
            }
            continue;
        }
        if (nb.left < 0 || (na.left >= 0 && extent(st.pa.box) >= extent(st.pb.box))) {
            for (const int32_t c : {na.left, na.right}) {
                const Placed pc = placed_node(vi, ti.nodes[static_cast<size_t>(c)]);
                if (near(rule, pc, st.pb)) stack.push_back(PairStep{c, st.b, pc, st.pb});
            }
        } else {
            for (const int32_t c : {nb.left, nb.right}) {
                const Placed pc = placed_node(vj, tj.nodes[static_cast<size_t>(c)]);
                if (near(rule, st.pa, pc)) stack.push_back(PairStep{st.a, c, st.pa, pc});
            }
        }
    }
}

// A mesh's own pass, in its own frame: the bounds of every placement looked at stand for each of them.
struct OwnBound {
    double stretch = 0.0, shrink = std::numeric_limits<double>::infinity(), skew = 1.0, tilt = 0.0;
    bool ok = true, any = false;
};

struct OwnPlaced {
    Box box;  // grown by half the reach
    D3 axis;
    double alpha, tau, rho;
};

// Two parts of one mesh near one another under some placement of the bound: boxes (mesh frame) within the reach
// over the least shrink, normals' lines apart by no more than the largest skew lets a placement close.
bool own_near(const NearRule& rule, const OwnBound& g, const Box& ba, D3 aa, double alpha_a, double ra, double rho_a,
              const Box& bb, D3 ab, double alpha_b, double rb, double rho_b) {
    const double tau = std::min(g.tilt * ra + 1.01e-12, kTiltLimit) + std::min(g.tilt * rb + 1.01e-12, kTiltLimit);
    const double reach = (rule.margin + gap_of(rule, tau, g.stretch * (rho_a + rho_b))) / g.shrink;
    if (!ba.grown(reach).meets(bb) && finite(ba) && finite(bb)) return false;
    const double phi = line_angle(aa, ab) - alpha_a - alpha_b;
    if (!(phi > 0.0)) return true;
    const double s = std::sin(std::min(phi, kHalfPi)) / g.skew * (1.0 - kSlack);
    return alike(std::asin(std::min(1.0, std::max(0.0, s))), tau);
}

bool same(D3 a, D3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Two triangles of one mesh that share a side (its corners the same values, so placed alike by any placement) and
// lie on its two sides, well clear of it: any invertible affine placement keeps them so, and two triangles on the
// two sides of one side meet along it only, never overlapping.
bool across_a_side(const Shape& a, const Shape& b) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (!same(a.v[i], b.v[j])) continue;
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
            for (int j1 = 0; j1 < 3; ++j1) {
                if (j1 == j || !same(a.v[i1], b.v[j1])) continue;
                const int j2 = 3 - j - j1;
                // Side p -> q; third corners on its two sides within a's plane, each well off the side's line.
                const D3 p = a.v[i], e = a.v[i1] - p;
                const D3 sa = cross(e, a.v[i2] - p), sb = cross(e, b.v[j2] - p);
                const double ra = dot(sa, a.n), rb = dot(sb, a.n);
                const double la = norm(e) * norm(a.v[i2] - p), lb = norm(e) * norm(b.v[j2] - p);
                return ra * rb < 0.0 && std::fabs(ra) > 1e-3 * la && std::fabs(rb) > 1e-3 * lb;
            }
        }
    return false;
}

// Two triangles of one mesh that share one corner only and lie in sectors at it that a line along one of their
// sides there keeps apart, each well clear of that line (a fan): any invertible affine placement keeps them so.
bool apart_at_a_corner(const Shape& a, const Shape& b) {
    int shared = 0, ia = 0, ib = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (same(a.v[i], b.v[j])) ++shared, ia = i, ib = j;
    if (shared != 1) return false;
    const D3 p = a.v[ia];
    const D3 u[2] = {a.v[(ia + 1) % 3] - p, a.v[(ia + 2) % 3] - p};
    const D3 w[2] = {b.v[(ib + 1) % 3] - p, b.v[(ib + 2) % 3] - p};
    // The side of the line along e that x lies on, in a's plane: +1 or -1 when well clear of it, 0 when not.
    auto side = [&](D3 e, D3 x) {
        const double r = dot(cross(e, x), a.n), l = norm(e) * norm(x);
        return r > 1e-3 * l ? 1 : r < -1e-3 * l ? -1 : 0;
    };
    for (int k = 0; k < 4; ++k) {
        const D3 e = k < 2 ? u[k] : w[k - 2];
        const D3* own = k < 2 ? u : w;
        const D3* other = k < 2 ? w : u;
        const int s_own = side(e, own[1 - k % 2]);
        if (s_own != 0 && side(e, other[0]) == -s_own && side(e, other[1]) == -s_own) return true;
    }
    return false;
}

void own_pass(const NearRule& rule, const MeshTree& t, const OwnBound& g, std::vector<char>& mark) {
    if (t.nodes.empty()) return;
    auto near_nodes = [&](const Node& a, const Node& b) {
        return own_near(rule, g, a.box, a.axis, a.alpha, a.ratio, a.rho, b.box, b.axis, b.alpha, b.ratio, b.rho);
    };
    // Each corner of either within the other's plane as any placement may leave it: placed, a distance d off a plane
    // is at least the least shrink times d, and a reach r at most the largest stretch times r.
    auto in_plane = [&](const Shape& a, const Shape& b) {
        if (!std::isfinite(a.ratio)) return true;
        const double tau = std::min(g.tilt * a.ratio + 1.01e-12, kTiltLimit) * (1.0 + kSlack);
        const D3 c = (a.v[0] + a.v[1] + a.v[2]) * (1.0 / 3.0);
        for (const D3& v : b.v) {
            const D3 r = v - c;
            if (g.shrink * std::fabs(dot(a.n, r)) * (1.0 - kSlack) > 2.0 * rule.eps + tau * g.stretch * norm(r)) return false;
        }
        return true;
    };
    // Apart in a's plane by more than any placement can close: placed, their distance is at least the least
    // shrink times it, past the gap two near-coplanar triangles keep where their shadows along a main axis overlap.
    auto apart = [&](const Shape& a, const Shape& b) {
        if (!std::isfinite(a.ratio) || !std::isfinite(b.ratio)) return false;
        const double tau = std::min(g.tilt * a.ratio + 1.01e-12, kTiltLimit) + std::min(g.tilt * b.ratio + 1.01e-12, kTiltLimit);
        const double gap = (gap_of(rule, tau, g.stretch * (a.rho + b.rho)) / g.shrink) * (1.0 + kSlack) + 1e-9 * (a.rho + b.rho);
        const int k = std::fabs(a.n.x) >= std::fabs(a.n.y) && std::fabs(a.n.x) >= std::fabs(a.n.z) ? 0
                      : std::fabs(a.n.y) >= std::fabs(a.n.z)                                      ? 1
                                                                                                  : 2;
        return !overlap_in_plane(a.v, b.v, k, -gap);
    };
    auto near_shapes = [&](const Shape& a, const Shape& b) {
        const double aa = std::isfinite(a.ratio) ? 0.0 : kHalfPi, ab = std::isfinite(b.ratio) ? 0.0 : kHalfPi;
        return own_near(rule, g, a.box, a.n, aa, a.ratio, a.rho, b.box, b.n, ab, b.ratio, b.rho) && in_plane(a, b) &&
               in_plane(b, a) && !apart(a, b);
    };
    // Tasks: node pairs (a <= b; a == b for a node's pairs within itself), split breadth first until there are
    // enough for the threads.
    std::vector<std::pair<int32_t, int32_t>> tasks{{0, 0}}, next;
    auto split = [&](int32_t a, int32_t b, std::vector<std::pair<int32_t, int32_t>>& out) {
        const Node& na = t.nodes[static_cast<size_t>(a)];
        const Node& nb = t.nodes[static_cast<size_t>(b)];
        if (a == b) {
            out.emplace_back(na.left, na.left), out.emplace_back(na.right, na.right), out.emplace_back(na.left, na.right);
        } else if (nb.left < 0 || (na.left >= 0 && extent(na.box) >= extent(nb.box))) {
            out.emplace_back(na.left, b), out.emplace_back(na.right, b);
        } else {
            out.emplace_back(a, nb.left), out.emplace_back(a, nb.right);
        }
    };
    auto leaf_pairs = [&](int32_t a, int32_t b, std::vector<char>& m) {
        const Node& na = t.nodes[static_cast<size_t>(a)];
        const Node& nb = t.nodes[static_cast<size_t>(b)];
        for (uint32_t x = na.first; x < na.first + na.count; ++x)
            for (uint32_t y = a == b ? x + 1 : nb.first; y < nb.first + nb.count; ++y) {
                const uint32_t qa = t.order[x], qb = t.order[y];
                if (near_shapes(t.shape[qa], t.shape[qb]) && !across_a_side(t.shape[qa], t.shape[qb]) &&
                    !apart_at_a_corner(t.shape[qa], t.shape[qb]))
                    m[qa] = m[qb] = 1;
            }
    };
    auto is_leaf_pair = [&](int32_t a, int32_t b) {
        return t.nodes[static_cast<size_t>(a)].left < 0 && t.nodes[static_cast<size_t>(b)].left < 0;
    };
    auto kept = [&](int32_t a, int32_t b) {
        return a == b || near_nodes(t.nodes[static_cast<size_t>(a)], t.nodes[static_cast<size_t>(b)]);
    };
    while (tasks.size() < kSelfTasks) {
        next.clear();
        bool grew = false;
        for (const auto& [a, b] : tasks) {
            if (!kept(a, b)) continue;
            if (is_leaf_pair(a, b)) {
                next.emplace_back(a, b);
                continue;
            }
            split(a, b, next);
            grew = true;
        }
        tasks.swap(next);
        if (!grew) break;
    }
    std::vector<std::vector<char>> marks;
    std::exception_ptr failure;
#pragma omp parallel num_threads(vexa::openmp_thread_count()) if (tasks.size() > 64)
    {
        std::vector<char> mine(t.shape.size(), 0);
        std::vector<std::pair<int32_t, int32_t>> stack, out;
#pragma omp for schedule(dynamic, 8)
        for (int64_t k = 0; k < static_cast<int64_t>(tasks.size()); ++k) try {
            stack.assign(1, tasks[static_cast<size_t>(k)]);
            while (!stack.empty()) {
                const auto [a, b] = stack.back();
                stack.pop_back();
                if (!kept(a, b)) continue;
                if (is_leaf_pair(a, b)) {
                    leaf_pairs(a, b, mine);
                    continue;
                }
                split(a, b, stack);
            }
        } catch (...) {
#pragma omp critical(own_near_failure)
            if (!failure) failure = std::current_exception();
        }
#pragma omp critical(own_near_marks)
        marks.push_back(std::move(mine));
    }
    if (failure) std::rethrow_exception(failure);
    for (const std::vector<char>& m : marks)
        for (size_t q = 0; q < m.size(); ++q) mark[q] = static_cast<char>(mark[q] | m[q]);
}

}  // namespace

// Per mesh, its triangles by ratio and by reach, largest first: a placement's tilt grows with the ratio, and past
// a reach its offsets may span too many cells. With each prefix by ratio, how many of it count and the box of those.
struct UntoldOrder {
    std::vector<uint32_t> by_ratio, by_rho;
    std::vector<double> ratio, rho;
    std::vector<size_t> counted;
    std::vector<Box> box;
};

struct MeshStructures {
    std::vector<MeshTree> trees;
    std::vector<char> built;  // per mesh: its tree made
    std::vector<std::vector<Shape>> shapes;
    std::vector<UntoldOrder> orders;
    std::vector<char> ordered;  // per mesh: its shapes and orders made
};

std::shared_ptr<MeshStructures> kept_mesh_structures() { return std::make_shared<MeshStructures>(); }

size_t mesh_hierarchies_built(const MeshStructures& kept) {
    return static_cast<size_t>(std::count(kept.built.begin(), kept.built.end(), 1));
}

std::vector<Box> placed_instance_boxes(const SceneDescription& d, const TracedPlacement& frame,
                                       std::vector<Magnitude>* magnitudes) {
    std::vector<Box> mesh_boxes(d.meshes.size());
    for (size_t m = 0; m < d.meshes.size(); ++m)
        for (size_t v = 0; v < d.meshes[m].vertices.size(); ++v) {
            const std::array<double, 3> p = mesh_vertex_d(d, static_cast<int32_t>(m), static_cast<int64_t>(v));
            mesh_boxes[m].add(D3{p[0], p[1], p[2]});
        }
    std::vector<Box> boxes(d.instances.size());
    if (magnitudes) magnitudes->assign(d.instances.size(), Magnitude{});
    for (size_t i = 0; i < d.instances.size(); ++i) {
        const InstanceRecord& r = d.instances[i];
        const Box& mb = mesh_boxes[static_cast<size_t>(r.mesh_id)];
        if (d.meshes[static_cast<size_t>(r.mesh_id)].indices.empty() || mb.empty()) continue;
        const FramePlacement f = frame_placement(frame, d, static_cast<int32_t>(i));
        Magnitude mag;
        for (int corner = 0; corner < 8; ++corner)
            boxes[i].add(place(f, {corner & 1 ? mb.hi.x : mb.lo.x, corner & 2 ? mb.hi.y : mb.lo.y,
                                   corner & 4 ? mb.hi.z : mb.lo.z},
                               mag));
        if (magnitudes) (*magnitudes)[i] = mag;
    }
    return boxes;
}

namespace {

// The sweep along x over boxes grown by `margin`: calls meet(a, b) for each two of `order` whose grown boxes meet
// (a before b in lo.x).
template <class Meet>
void sweep_meeting(const std::vector<Box>& boxes, std::vector<uint32_t>& order, double margin, Meet&& meet) {
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return boxes[a].lo.x < boxes[b].lo.x; });
    std::vector<uint32_t> active;
    for (uint32_t i : order) {
        const Box bi = boxes[i].grown(margin);
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](uint32_t j) { return boxes[j].hi.x + 2.0 * margin < boxes[i].lo.x; }),
                     active.end());
        for (uint32_t j : active)
            if (bi.meets(boxes[j].grown(margin))) meet(j, i);
        active.push_back(i);
    }
}

// A hierarchy over some instances' boxes grown by a margin, to find those meeting a box (leaves of as many boxes as
// a mesh's leaves hold triangles).
struct BoxTree {
    struct TreeNode {
        Box box;
        uint32_t first = 0, count = 0;
        int32_t left = -1;
    };
    const std::vector<Box>& boxes;
    double margin;
    std::vector<TreeNode> nodes;
    std::vector<uint32_t> items;

    BoxTree(const std::vector<Box>& all, std::vector<uint32_t> of, double grown)
        : boxes(all), margin(grown), items(std::move(of)) {
        if (items.empty()) return;
        nodes.push_back(TreeNode{Box{}, 0, static_cast<uint32_t>(items.size()), -1});
        for (size_t k = 0; k < nodes.size(); ++k) {
            const uint32_t first = nodes[k].first, count = nodes[k].count;
            Box b, cb;
            for (uint32_t x = first; x < first + count; ++x) {
                b.add(boxes[items[x]].grown(margin));
                cb.add((boxes[items[x]].lo + boxes[items[x]].hi) * 0.5);
            }
            nodes[k].box = b;
            if (count <= kLeafTriangles) continue;
            const D3 ext = cb.hi - cb.lo;
            const int axis = ext.x >= ext.y && ext.x >= ext.z ? 0 : ext.y >= ext.z ? 1 : 2;
            const auto s = items.begin() + first, mid = s + count / 2, e = s + count;
            std::nth_element(s, mid, e, [&](uint32_t x, uint32_t y) {
                return at(boxes[x].lo + boxes[x].hi, axis) < at(boxes[y].lo + boxes[y].hi, axis);
            });
            nodes[k].left = static_cast<int32_t>(nodes.size());
            nodes.push_back(TreeNode{Box{}, first, count / 2, -1});
            nodes.push_back(TreeNode{Box{}, first + count / 2, count - count / 2, -1});
        }
    }

    // Calls visit(item) for each item whose grown box meets q, until it returns true.
    template <class Visit>
    void meeting(const Box& q, Visit&& visit, std::vector<int32_t>& stack) const {
        if (nodes.empty()) return;
        stack.assign(1, 0);
        while (!stack.empty()) {
            const TreeNode& n = nodes[static_cast<size_t>(stack.back())];
            stack.pop_back();
            if (!n.box.meets(q)) continue;
            if (n.left < 0) {
                for (uint32_t x = n.first; x < n.first + n.count; ++x)
                    if (boxes[items[x]].grown(margin).meets(q) && visit(items[x])) return;
                continue;
            }
            stack.push_back(n.left + 1), stack.push_back(n.left);
        }
    }
};

// Who looks at whom: each instance (its own `side`) looks at the instances of `others` whose grown boxes meet its
// own. Instances alone look at one another; where a group of `together` meets another group or instances alone,
// the members of each side near the other's box look at that side. Instances of one group never meet: a group is
// one box here, so a grid of thousands of cells costs the cells at its rim, never the pairs within it.
struct Looks {
    std::vector<uint32_t> side;
    std::vector<uint32_t> others;
};

std::vector<Looks> looks_of(const std::vector<Box>& boxes, double margin, const std::vector<int32_t>* together) {
    const size_t n_inst = boxes.size();
    const bool grouped = together && together->size() == n_inst;
    std::vector<uint32_t> alone;
    std::vector<std::vector<uint32_t>> members;
    std::vector<Box> group_box;
    for (size_t i = 0; i < n_inst; ++i) {
        if (boxes[i].empty()) continue;
        const int32_t g = grouped ? (*together)[i] : -1;
        if (g < 0) {
            alone.push_back(static_cast<uint32_t>(i));
            continue;
        }
        if (static_cast<size_t>(g) >= members.size()) members.resize(static_cast<size_t>(g) + 1), group_box.resize(members.size());
        members[static_cast<size_t>(g)].push_back(static_cast<uint32_t>(i));
        group_box[static_cast<size_t>(g)].add(boxes[i]);
    }
    std::vector<Looks> out;
    if (!alone.empty()) out.push_back(Looks{alone, alone});
    auto near_of = [&](const std::vector<uint32_t>& of, const Box& b) {
        std::vector<uint32_t> r;
        const Box g = b.grown(margin);
        for (uint32_t i : of)
            if (boxes[i].grown(margin).meets(g)) r.push_back(i);
        return r;
    };
    // A group and the instances alone its box meets.
    if (!alone.empty()) {
        const BoxTree singles(boxes, alone, margin);
        std::vector<int32_t> stack;
        for (size_t g = 0; g < members.size(); ++g) {
            if (members[g].empty()) continue;
            std::vector<uint32_t> met;
            Box hull;
            singles.meeting(group_box[g].grown(margin), [&](uint32_t j) {
                met.push_back(j), hull.add(boxes[j]);
                return false;
            }, stack);
            if (met.empty()) continue;
            std::vector<uint32_t> rim = near_of(members[g], hull);
            if (rim.empty()) continue;
            out.push_back(Looks{rim, met});
            out.push_back(Looks{met, std::move(rim)});
        }
    }
    // Two groups whose boxes meet.
    std::vector<uint32_t> groups;
    for (size_t g = 0; g < members.size(); ++g)
        if (!members[g].empty()) groups.push_back(static_cast<uint32_t>(g));
    sweep_meeting(group_box, groups, margin, [&](uint32_t a, uint32_t b) {
        std::vector<uint32_t> ra = near_of(members[a], group_box[b]), rb = near_of(members[b], group_box[a]);
        if (ra.empty() || rb.empty()) return;
        out.push_back(Looks{ra, rb});
        out.push_back(Looks{std::move(rb), std::move(ra)});
    });
    return out;
}

// Instances of meshes of up to this many triangles keep a flag per triangle while the pairs are looked at.
constexpr size_t kFlaggedTriangles = 64;

}  // namespace

std::vector<std::vector<uint32_t>> near_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                                  const std::vector<Box>& boxes,
                                                  const std::vector<Magnitude>& magnitudes, const NearRule& rule,
                                                  const std::function<bool(size_t, size_t)>& pairs,
                                                  MeshStructures* kept, const std::vector<int32_t>* together) {
    const size_t n_inst = boxes.size();
    const double margin = rule.margin;
    std::vector<std::vector<uint32_t>> near(n_inst);
    const std::vector<Looks> looks = looks_of(boxes, margin, together);
    if (looks.empty()) return near;
    std::vector<BoxTree> others;
    others.reserve(looks.size());
    for (const Looks& l : looks) others.emplace_back(boxes, l.others, margin);
    // The instances some other (of a pair `pairs` accepts) meets: only their meshes need a hierarchy (an instance
    // alone, such as one big mesh, builds none).
    std::vector<char> used(n_inst, 0), gridded(d.meshes.size(), 0);
    {
        std::vector<int32_t> nodes;
        for (size_t l = 0; l < looks.size(); ++l)
            for (uint32_t i : looks[l].side) {
                if (used[i]) continue;
                others[l].meeting(boxes[i].grown(margin), [&](uint32_t j) {
                    if (j == i || (pairs && !pairs(std::min(i, j), std::max(i, j)))) return false;
                    used[i] = used[j] = 1;
                    return true;
                }, nodes);
            }
    }
    if (std::find(used.begin(), used.end(), 1) == used.end()) return near;
    for (size_t i = 0; i < n_inst; ++i)
        if (used[i]) gridded[static_cast<size_t>(d.instances[i].mesh_id)] = 1;
    std::vector<MeshTree> own_trees;
    std::vector<MeshTree>& trees = kept ? kept->trees : own_trees;
    if (kept) kept->built.resize(d.meshes.size(), 0);
    trees.resize(d.meshes.size());
    std::vector<int32_t> meshes;
    for (size_t m = 0; m < d.meshes.size(); ++m)
        if (gridded[m] && !(kept && kept->built[m])) meshes.push_back(static_cast<int32_t>(m));
    std::vector<View> views(n_inst);
    std::exception_ptr failure;
    // A team pays off past some thousands of triangles or instances; below, waking it costs more than the work.
    size_t work = 0;
    for (const int32_t m : meshes) work += d.meshes[static_cast<size_t>(m)].indices.size();
    for (size_t i = 0; i < n_inst; ++i) work += used[i];
#pragma omp parallel num_threads(vexa::openmp_thread_count()) if (work > (size_t{1} << 12))
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t k = 0; k < static_cast<int64_t>(meshes.size()); ++k) try {
            trees[static_cast<size_t>(meshes[static_cast<size_t>(k)])] = tree_of(d, meshes[static_cast<size_t>(k)]);
        } catch (...) {
#pragma omp critical(near_triangles_failure)
            if (!failure) failure = std::current_exception();
        }
#pragma omp for schedule(static)
        for (int64_t i = 0; i < static_cast<int64_t>(n_inst); ++i)
            if (used[static_cast<size_t>(i)])
                views[static_cast<size_t>(i)] = view_of(d, frame, static_cast<size_t>(i), magnitudes[static_cast<size_t>(i)]);
    }
    if (failure) std::rethrow_exception(failure);
    if (kept)
        for (const int32_t m : meshes) kept->built[static_cast<size_t>(m)] = 1;
    auto tree = [&](uint32_t i) -> const MeshTree& { return trees[static_cast<size_t>(d.instances[i].mesh_id)]; };
    // Instances of small meshes flag their near triangles (from flag_at; how many set in `flagged`). Such an
    // instance looks at the small ones it meets until every triangle of its own is flagged: what a further pair
    // could add to it is then there, and the other of that pair looks on its own turn. An instance of a larger mesh
    // looks at every pair with a small one, and with a larger one of a higher index, so each such pair is looked at
    // once; its rows are gathered. So the result is that of every pair that meets, in any order, at the cost of a few
    // pairs per small instance where the reach spans many (a rounded grid's cells).
    std::vector<int64_t> flag_at(n_inst, -1);
    std::vector<uint32_t> flagged(n_inst, 0);
    std::vector<char> flags;
    for (size_t i = 0; i < n_inst; ++i) {
        const size_t n = d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size();
        if (!used[i] || n > kFlaggedTriangles) continue;
        flag_at[i] = static_cast<int64_t>(flags.size());
        flags.resize(flags.size() + n, 0);
    }
    auto flag = [&](uint32_t i, uint32_t q) {
        char& f = flags[static_cast<size_t>(flag_at[i]) + q];
        if (!f) f = 1, ++flagged[i];
    };
    // Each instance's looks in one task (its flags its alone), all of them on all threads in one team; every
    // other row joined after.
    std::vector<uint32_t> look_at(n_inst + 1, 0), look_of;
    for (const Looks& l : looks)
        for (uint32_t i : l.side) ++look_at[i + 1];
    for (size_t i = 0; i < n_inst; ++i) look_at[i + 1] += look_at[i];
    look_of.resize(look_at[n_inst]);
    {
        std::vector<uint32_t> next(look_at.begin(), look_at.end() - 1);
        for (size_t l = 0; l < looks.size(); ++l)
            for (uint32_t i : looks[l].side) look_of[next[i]++] = static_cast<uint32_t>(l);
    }
    std::vector<uint32_t> lookers;
    size_t looked = 0;
    for (size_t i = 0; i < n_inst; ++i)
        if (used[i] && look_at[i + 1] > look_at[i]) {
            lookers.push_back(static_cast<uint32_t>(i));
            looked += d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size();
        }
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows;
#pragma omp parallel num_threads(vexa::openmp_thread_count()) if (looked > (size_t{1} << 12))
    {
        std::vector<std::pair<uint32_t, uint32_t>> found, mine;
        std::vector<PairStep> stack;
        std::vector<int32_t> nodes;
#pragma omp for schedule(dynamic, 16)
        for (int64_t k = 0; k < static_cast<int64_t>(lookers.size()); ++k) try {
            const uint32_t i = lookers[static_cast<size_t>(k)];
            const bool small = flag_at[i] >= 0;
            const size_t every = tree(i).order.size();
            for (uint32_t x = look_at[i]; x < look_at[i + 1]; ++x) {
                if (small && flagged[i] >= every) break;
                others[look_of[x]].meeting(boxes[i].grown(margin), [&](uint32_t j) {
                    if (j == i || (small && flag_at[j] < 0) || (!small && flag_at[j] < 0 && j < i)) return false;
                    if (pairs && !pairs(std::min(i, j), std::max(i, j))) return false;
                    found.clear();
                    near_pair(rule, i, tree(i), views[i], j, tree(j), views[j], found, stack);
                    for (const auto& [y, q] : found) {
                        if (y == i && small)
                            flag(i, q);
                        else
                            mine.emplace_back(y, q);
                    }
                    if (mine.size() > (size_t{1} << 20)) {
                        std::sort(mine.begin(), mine.end());
                        mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
                    }
                    return small && flagged[i] >= every;
                }, nodes);
            }
        } catch (...) {
#pragma omp critical(near_triangles_failure)
            if (!failure) failure = std::current_exception();
        }
#pragma omp critical(near_triangles_rows)
        rows.push_back(std::move(mine));
    }
    if (failure) std::rethrow_exception(failure);
    std::vector<std::pair<uint32_t, uint32_t>> all;
    for (auto& r : rows) {
        for (const auto& [y, q] : r) {
            if (flag_at[y] >= 0)
                flag(y, q);
            else
                all.emplace_back(y, q);
        }
        r = {};
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (const auto& [i, t] : all) near[i].push_back(t);
    for (size_t i = 0; i < n_inst; ++i) {
        if (flag_at[i] < 0 || !flagged[i]) continue;
        const size_t n = d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size();
        for (size_t q = 0; q < n; ++q)
            if (flags[static_cast<size_t>(flag_at[i]) + q]) near[i].push_back(static_cast<uint32_t>(q));
    }
    return near;
}

namespace {
std::vector<OwnBound> own_bounds_of(const SceneDescription& d, const TracedPlacement& frame,
                                    const std::vector<Magnitude>& magnitudes, const std::vector<char>& looked) {
    std::vector<OwnBound> bounds(d.meshes.size());
    for (size_t i = 0; i < d.instances.size() && i < looked.size(); ++i) {
        if (!looked[i]) continue;
        const size_t m = static_cast<size_t>(d.instances[i].mesh_id);
        const View v = view_of(d, frame, i, magnitudes[i]);
        OwnBound& g = bounds[m];
        g.any = true;
        g.ok = g.ok && v.ok;
        g.stretch = std::max(g.stretch, v.stretch), g.shrink = std::min(g.shrink, v.shrink);
        g.skew = std::max(g.skew, v.skew), g.tilt = std::max(g.tilt, v.tilt);
    }
    return bounds;
}
}  // namespace

std::vector<std::vector<double>> own_near_bounds(const SceneDescription& d, const TracedPlacement& frame,
                                                 const std::vector<Magnitude>& magnitudes,
                                                 const std::vector<char>& looked) {
    std::vector<std::vector<double>> out;
    for (const OwnBound& g : own_bounds_of(d, frame, magnitudes, looked))
        out.push_back({g.stretch, g.shrink, g.skew, g.tilt, g.ok ? 1.0 : 0.0, g.any ? 1.0 : 0.0});
    return out;
}

std::vector<std::vector<uint32_t>> own_near_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                                      const std::vector<Magnitude>& magnitudes,
                                                      const std::vector<char>& looked, const NearRule& rule) {
    std::vector<std::vector<uint32_t>> out(d.meshes.size());
    const std::vector<OwnBound> bounds = own_bounds_of(d, frame, magnitudes, looked);
    for (size_t m = 0; m < d.meshes.size(); ++m) {
        const OwnBound& g = bounds[m];
        if (!g.any) continue;
        const size_t n = d.meshes[m].indices.size();
        if (!g.ok || !(g.shrink > 0.0) || !std::isfinite(g.stretch)) {
            out[m].resize(n);
            for (size_t q = 0; q < n; ++q) out[m][q] = static_cast<uint32_t>(q);
            continue;
        }
        const MeshTree t = tree_of(d, static_cast<int32_t>(m));
        std::vector<char> mark(n, 0);
        own_pass(rule, t, g, mark);
        for (size_t q = 0; q < n; ++q)
            if (mark[q]) out[m].push_back(static_cast<uint32_t>(q));
    }
    return out;
}

}  // namespace vexa::placed

namespace vexa::placed {

std::vector<Untold> untold_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                     const std::vector<Magnitude>& magnitudes, const std::vector<char>& looked,
                                     const NearRule& rule, const std::vector<std::vector<char>>& may_count,
                                     const std::vector<char>& exact_only, size_t few,
                                     const std::function<void(size_t, const std::vector<uint32_t>&, std::vector<Box>&)>& exact,
                                     MeshStructures* kept) {
    constexpr double kSqrt3 = 1.7320508075688772;
    const size_t n_inst = d.instances.size();
    std::vector<Untold> out(n_inst);
    // Each mesh's triangles in order (kept, when given, between calls with the same `may_count`).
    std::vector<char> used(d.meshes.size(), 0);
    for (size_t i = 0; i < n_inst && i < looked.size(); ++i)
        if (looked[i]) used[static_cast<size_t>(d.instances[i].mesh_id)] = 1;
    std::vector<std::vector<Shape>> own_shapes;
    std::vector<UntoldOrder> own_orders;
    std::vector<std::vector<Shape>>& shapes = kept ? kept->shapes : own_shapes;
    std::vector<UntoldOrder>& orders = kept ? kept->orders : own_orders;
    if (kept) kept->ordered.resize(d.meshes.size(), 0);
    shapes.resize(d.meshes.size());
    orders.resize(d.meshes.size());
    using Order = UntoldOrder;
    for (size_t m = 0; m < d.meshes.size(); ++m) {
        if (!used[m] || (kept && kept->ordered[m])) continue;
        if (kept) kept->ordered[m] = 1;
        const MeshRecord& mesh = d.meshes[m];
        std::vector<Shape>& sh = shapes[m];
        sh.resize(mesh.indices.size());
        Order& o = orders[m];
        for (size_t q = 0; q < sh.size(); ++q) {
            sh[q] = shape_of(d, static_cast<int32_t>(m), mesh.indices[q]);
            if (sh[q].box.empty()) continue;
            o.by_ratio.push_back(static_cast<uint32_t>(q)), o.by_rho.push_back(static_cast<uint32_t>(q));
        }
        std::sort(o.by_ratio.begin(), o.by_ratio.end(), [&](uint32_t x, uint32_t y) { return sh[x].ratio > sh[y].ratio; });
        std::sort(o.by_rho.begin(), o.by_rho.end(), [&](uint32_t x, uint32_t y) { return sh[x].rho > sh[y].rho; });
        const std::vector<char>* counts = m < may_count.size() && !may_count[m].empty() ? &may_count[m] : nullptr;
        o.counted.assign(o.by_ratio.size() + 1, 0);
        o.box.assign(o.by_ratio.size() + 1, Box{});
        for (size_t k = 0; k < o.by_ratio.size(); ++k) {
            const uint32_t q = o.by_ratio[k];
            const bool c = !counts || (q < counts->size() && (*counts)[q]);
            o.counted[k + 1] = o.counted[k] + (c ? 1 : 0);
            o.box[k + 1] = o.box[k];
            if (c) o.box[k + 1].add(sh[q].box);
            o.ratio.push_back(sh[q].ratio);
        }
        for (const uint32_t q : o.by_rho) o.rho.push_back(sh[q].rho);
    }
    // A team pays off past some thousands of triangles looked at; below, waking it costs more than the look.
    size_t work = 0;
    for (size_t i = 0; i < n_inst && i < looked.size(); ++i)
        if (looked[i]) work += d.meshes[static_cast<size_t>(d.instances[i].mesh_id)].indices.size();
    std::exception_ptr failure;
#pragma omp parallel num_threads(vexa::openmp_thread_count()) if (work > (size_t{1} << 14))
    {
        std::vector<uint32_t> asked;
        std::vector<Box> found;
#pragma omp for schedule(dynamic, 64)
        for (int64_t ii = 0; ii < static_cast<int64_t>(n_inst); ++ii) try {
            const size_t i = static_cast<size_t>(ii);
            if (i >= looked.size() || !looked[i]) continue;
            const size_t m = static_cast<size_t>(d.instances[i].mesh_id);
            const Order& o = orders[m];
            const std::vector<Shape>& sh = shapes[m];
            if (o.by_ratio.empty()) continue;
            const View v = view_of(d, frame, i, magnitudes[i]);
            Untold& u = out[i];
            asked.clear();
            auto ask = [&](uint32_t q) { asked.push_back(q); };
            if (!v.ok || (i < exact_only.size() && exact_only[i])) {
                for (const uint32_t q : o.by_ratio) ask(q);
            } else {
                // Tilt per unit ratio, at most and at least, whatever the normal; the least from the translation's
                // magnitude, which every placed corner's reaches.
                const double most = v.rounding * v.stretch / (v.shrink * v.shrink) * (1.0 + kSlack);
                const double least_at = std::max({std::fabs(v.t.x), std::fabs(v.t.y), std::fabs(v.t.z)});
                const double least = 2.0 * (kCornerRounding * least_at + kFloor) * v.shrink / v.cof_stretch * (1.0 - kSlack);
                // Surely untold past ratio `sure`; told up to `told` (tilt), unless its reach passes `far` (offsets).
                const double sure = (kTiltLimit - 0.99e-12) / least, told = (kTiltLimit - 1.01e-12) / most;
                auto past = [&](double r) {  // how many of the ratios exceed r
                    return static_cast<size_t>(
                        std::lower_bound(o.ratio.begin(), o.ratio.end(), r, std::greater<double>()) - o.ratio.begin());
                };
                const size_t n_sure = past(sure), n_maybe = std::max(n_sure, past(told));
                double far = std::numeric_limits<double>::infinity();
                if (std::isfinite(rule.offset_cell)) {
                    // Offsets span fewer than the limit of cells while eps + (sqrt 3 (tau + cell/2) + tau) rho stays
                    // under this, tau being at most the limit.
                    const double room = (static_cast<double>(kMaxOffsetCells) - 3.0) * rule.offset_cell / 2.0 - rule.eps;
                    far = room > 0.0 ? room / ((kSqrt3 * (kTiltLimit + 0.5 * kNormalCell) + kTiltLimit) * v.stretch) *
                                           (1.0 - kSlack)
                                     : -1.0;
                }
                const size_t n_far = static_cast<size_t>(
                    std::lower_bound(o.rho.begin(), o.rho.end(), far, std::greater<double>()) - o.rho.begin());
                const size_t sure_count = o.counted[n_sure];
                if (sure_count + (n_maybe - n_sure) + n_far <= few) {
                    for (size_t k = 0; k < n_maybe; ++k) ask(o.by_ratio[k]);
                } else {
                    u.count += sure_count;
                    if (sure_count > 0) u.all.add(placed_box(v, o.box[n_sure]).grown(2.0 * rule.eps));
                    for (size_t k = n_sure; k < n_maybe; ++k) ask(o.by_ratio[k]);
                }
                // Those past the reach not asked above (their ratio at most `told`).
                for (size_t k = 0; k < n_far; ++k)
                    if (!(sh[o.by_rho[k]].ratio > told)) ask(o.by_rho[k]);
            }
            found.clear();
            if (!asked.empty()) exact(i, asked, found);
            for (const Box& b : found) {
                if (b.empty()) continue;
                ++u.count;
                if (u.each.size() <= few) u.each.push_back(b);
                u.all.add(b);
            }
            if (u.count > few) u.each = {};
        } catch (...) {
#pragma omp critical(untold_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace vexa::placed
