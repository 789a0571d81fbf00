#include "scene/shared_medium_faces.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include "scene/build_rounding.hpp"

namespace vexa {

namespace {

using placed::at;
using placed::cross;
using placed::D3;
using placed::dot;
using placed::norm;

// A face counts as covered when the faces on it leave less than this share of its area open; and two faces of one
// side overlap when they share more than it.
constexpr double kAreaTolerance = 1e-7;
// Normals are told apart to this.
constexpr double kNormalStep = 1e-6;

struct Face {
    D3 v[3];
    D3 n;             // unit normal as wound
    int side;         // +1 or -1: the normal's sign along its largest component
    int axis;         // that component
    double offset;    // of the plane along the normal turned to side +1
    double area;      // in the plane seen along `axis`
    double u0, u1, v0, v1;
    uint32_t tri;
};

struct P2 {
    double u, v;
};

// Area of the part of triangle a inside triangle b, both seen along axis k (convex clipping).
double shared_area(const Face& a, const Face& b, int k) {
    const int iu = (k + 1) % 3, iv = (k + 2) % 3;
    P2 poly[9], next[9];
    int n = 3;
    for (int q = 0; q < 3; ++q) poly[q] = {at(a.v[q], iu), at(a.v[q], iv)};
    P2 c[3];
    for (int q = 0; q < 3; ++q) c[q] = {at(b.v[q], iu), at(b.v[q], iv)};
    const double turn = (c[1].u - c[0].u) * (c[2].v - c[0].v) - (c[1].v - c[0].v) * (c[2].u - c[0].u);
    if (turn < 0.0) std::swap(c[1], c[2]);
    for (int e = 0; e < 3 && n > 0; ++e) {
        const P2 p = c[e], q = c[(e + 1) % 3];
        auto inside = [&](P2 x) { return (q.u - p.u) * (x.v - p.v) - (q.v - p.v) * (x.u - p.u); };
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const P2 s = poly[i], t = poly[(i + 1) % n];
            const double ds = inside(s), dt = inside(t);
            if (ds >= 0.0) next[m++] = s;
            if ((ds >= 0.0) != (dt >= 0.0) && m < 9) {
                const double w = ds / (ds - dt);
                next[m++] = {s.u + (t.u - s.u) * w, s.v + (t.v - s.v) * w};
            }
            if (m >= 9) break;
        }
        n = m;
        std::copy(next, next + n, poly);
    }
    double twice = 0.0;
    for (int i = 0; i < n; ++i) twice += poly[i].u * poly[(i + 1) % n].v - poly[(i + 1) % n].u * poly[i].v;
    return 0.5 * std::fabs(twice);
}

// Every corner of each within eps of the other's plane.
bool one_plane(const Face& a, const Face& b, double eps) {
    for (const D3& p : b.v)
        if (std::fabs(dot(a.n, p - a.v[0])) > eps) return false;
    for (const D3& p : a.v)
        if (std::fabs(dot(b.n, p - b.v[0])) > eps) return false;
    return true;
}

}  // namespace

std::vector<char> flag_shared_faces(const std::vector<D3>& corners, double eps,
                                    std::vector<std::pair<uint32_t, uint32_t>>* kept_pairs) {
    const size_t n_tri = corners.size() / 3;
    std::vector<Face> faces;
    faces.reserve(n_tri);
    for (size_t t = 0; t < n_tri; ++t) {
        Face f{};
        for (int q = 0; q < 3; ++q) f.v[q] = corners[3 * t + static_cast<size_t>(q)];
        const D3 cr = cross(f.v[1] - f.v[0], f.v[2] - f.v[0]);
        const double twice = norm(cr);
        if (!(twice > 0.0)) continue;
        f.n = cr * (1.0 / twice);
        f.axis = std::fabs(f.n.x) >= std::fabs(f.n.y) && std::fabs(f.n.x) >= std::fabs(f.n.z) ? 0
                 : std::fabs(f.n.y) >= std::fabs(f.n.z)                                      ? 1
                                                                                             : 2;
        f.side = at(f.n, f.axis) >= 0.0 ? 1 : -1;
        const D3 up = f.n * f.side;
        f.offset = dot(up, (f.v[0] + f.v[1] + f.v[2]) * (1.0 / 3.0));
        f.area = 0.5 * std::fabs(at(cr, f.axis));
        const int iu = (f.axis + 1) % 3, iv = (f.axis + 2) % 3;
        f.u0 = std::min({at(f.v[0], iu), at(f.v[1], iu), at(f.v[2], iu)});
        f.u1 = std::max({at(f.v[0], iu), at(f.v[1], iu), at(f.v[2], iu)});
        f.v0 = std::min({at(f.v[0], iv), at(f.v[1], iv), at(f.v[2], iv)});
        f.v1 = std::max({at(f.v[0], iv), at(f.v[1], iv), at(f.v[2], iv)});
        f.tri = static_cast<uint32_t>(t);
        faces.push_back(f);
    }
    // Planes by their normal turned to side +1 and their offset, in steps: faces of one plane that a step's edge
    // parts are not paired, and stay (never a wrong crossing, only a slower one).
    auto key = [&](const Face& f) {
        const D3 up = f.n * f.side;
        return std::make_tuple(f.axis, std::llround(up.x / kNormalStep), std::llround(up.y / kNormalStep),
                               std::llround(up.z / kNormalStep), std::llround(f.offset / (16.0 * eps)));
    };
    std::sort(faces.begin(), faces.end(), [&](const Face& a, const Face& b) {
        const auto ka = key(a), kb = key(b);
        return ka != kb ? ka < kb : a.u0 < b.u0;
    });
    std::vector<char> flags(n_tri, 0);
    bool any = false;
    struct Pair {
        uint32_t a, b;
        double area;
    };
    std::vector<Pair> pairs;
    std::vector<uint32_t> active;
    std::vector<double> cover;
    std::vector<char> kept, removed;
    std::vector<std::vector<uint32_t>> partners;
    for (size_t b = 0; b < faces.size();) {
        size_t e = b + 1;
        const auto kb = key(faces[b]);
        bool sides = false;
        for (; e < faces.size() && key(faces[e]) == kb; ++e) sides = sides || faces[e].side != faces[b].side;
        if (!sides) {
            b = e;
            continue;
        }
        const size_t n = e - b;
        const int k = faces[b].axis;
        pairs.clear();
        active.clear();
        kept.assign(n, 0);
        // A sweep along u: the faces whose boxes overlap with positive area, then their shared area.
        for (uint32_t q = 0; q < n; ++q) {
            const Face& fq = faces[b + q];
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [&](uint32_t x) { return faces[b + x].u1 <= fq.u0; }),
                         active.end());
            for (uint32_t x : active) {
                const Face& fx = faces[b + x];
                if (fx.v1 <= fq.v0 || fq.v1 <= fx.v0 || !one_plane(fq, fx, eps)) continue;
                const double a = shared_area(fq, fx, k);
                if (!(a > kAreaTolerance * std::min(fq.area, fx.area))) continue;
                if (fq.side == fx.side) kept[q] = kept[x] = 1;
                else pairs.push_back(Pair{q, x, a});
            }
            active.push_back(q);
        }
        // Faces not covered in full by the other side's faces still in play leave play, until none does.
        cover.assign(n, 0.0);
        partners.assign(n, {});
        for (const Pair& p : pairs) {
            cover[p.a] += p.area, cover[p.b] += p.area;
            partners[p.a].push_back(static_cast<uint32_t>(&p - pairs.data()));
            partners[p.b].push_back(static_cast<uint32_t>(&p - pairs.data()));
        }
        removed.assign(n, 0);
        std::vector<uint32_t> queue;
        for (uint32_t q = 0; q < n; ++q)
            if (kept[q] || cover[q] < (1.0 - kAreaTolerance) * faces[b + q].area) removed[q] = 1, queue.push_back(q);
        while (!queue.empty()) {
            const uint32_t q = queue.back();
            queue.pop_back();
            for (uint32_t pi : partners[q]) {
                const Pair& p = pairs[pi];
                const uint32_t o = p.a == q ? p.b : p.a;
                if (removed[o]) continue;
                cover[o] -= p.area;
                if (cover[o] < (1.0 - kAreaTolerance) * faces[b + o].area) removed[o] = 1, queue.push_back(o);
            }
        }
        for (uint32_t q = 0; q < n; ++q)
            if (!removed[q]) flags[faces[b + q].tri] = 1, any = true;
        if (kept_pairs)
            for (const Pair& p : pairs)
                if (!removed[p.a] && !removed[p.b]) kept_pairs->emplace_back(faces[b + p.a].tri, faces[b + p.b].tri);
        b = e;
    }
    if (!any) return {};
    return flags;
}

namespace {

// The flags of one mesh's faces, its corners as given (in double where given) re-centred as traced: corners of one
// plane lie apart by their traced rounding there.
std::vector<char> shared_faces_of(const SceneDescription& d, const TracedPlacement& p, int32_t mesh_id) {
    const MeshRecord& mesh = d.meshes[static_cast<size_t>(mesh_id)];
    const size_t nv = mesh.vertices.size();
    const placed::FramePlacement f = placed::mesh_placement(p, d, mesh_id);
    placed::Magnitude magnitude;
    std::vector<D3> at(nv);
    for (size_t v = 0; v < nv; ++v) at[v] = placed::place(f, mesh_vertex_d(d, mesh_id, static_cast<int64_t>(v)), magnitude);
    // Only tracing rounds them apart (a face left out wrongly is a hole; one kept is only slower).
    const double eps = placed::rounding_of(placed::traced_part(magnitude));
    if (!std::isfinite(eps)) return {};
    std::vector<D3> corners(3 * mesh.indices.size(), D3{0.0, 0.0, 0.0});
    for (size_t t = 0; t < mesh.indices.size(); ++t) {
        const Int3 ix = mesh.indices[t];
        if (ix.x < 0 || ix.y < 0 || ix.z < 0 || static_cast<size_t>(ix.x) >= nv || static_cast<size_t>(ix.y) >= nv ||
            static_cast<size_t>(ix.z) >= nv)
            continue;  // left a point: never flagged
        const int idx[3] = {ix.x, ix.y, ix.z};
        for (int q = 0; q < 3; ++q) corners[3 * t + static_cast<size_t>(q)] = at[static_cast<size_t>(idx[q])];
    }
    return flag_shared_faces(corners, eps, nullptr);
}

}  // namespace

std::vector<std::vector<char>> shared_medium_faces(const SceneDescription& d) {
    std::vector<std::vector<char>> out(d.meshes.size());
    const TracedPlacement p = traced_placement(d);
    for (size_t m = 0; m < d.meshes.size(); ++m) {
        const int32_t mat = d.meshes[m].material_id;
        if (mat < 0 || static_cast<size_t>(mat) >= d.material_medium_ids.size() ||
            d.material_medium_ids[static_cast<size_t>(mat)] < 0)
            continue;
        out[m] = shared_faces_of(d, p, static_cast<int32_t>(m));
    }
    return out;
}

std::vector<Int3> traced_triangles(const MeshRecord& m, const std::vector<char>& flags) {
    std::vector<Int3> out = m.indices;
    for (size_t t = 0; t < out.size() && t < flags.size(); ++t)
        if (flags[t]) out[t] = Int3{out[t].x, out[t].x, out[t].x};
    return out;
}

}  // namespace vexa
