#include "scene/placed_box.hpp"

#include <algorithm>
#include <cmath>

#include "physics/cpu_threads.hpp"

namespace vexa {

namespace {

using D3 = std::array<double, 3>;

// The coordinates a row of a linear part reads, one bit each.
int row_reads(const double* row) { return (row[0] != 0.0 ? 1 : 0) | (row[1] != 0.0 ? 2 : 0) | (row[2] != 0.0 ? 4 : 0); }

// The points of the 2D hull of p projected on coordinates a and b, its edges' collinear points kept. A point is
// dropped only where it turns inwards by more than the rounding of the turn's test, so every hull vertex stays.
std::vector<D3> plane_hull_points(std::vector<D3> p, int a, int b) {
    std::sort(p.begin(), p.end(), [&](const D3& u, const D3& v) { return u[a] < v[a] || (u[a] == v[a] && u[b] < v[b]); });
    // Points of one projection (a closed surface's two sides) are one: a repeat would hold every later point.
    p.erase(std::unique(p.begin(), p.end(), [&](const D3& u, const D3& v) { return u[a] == v[a] && u[b] == v[b]; }),
            p.end());
    auto inward = [&](const D3& o, const D3& u, const D3& v) {
        const double ux = u[a] - o[a], uy = u[b] - o[b], vx = v[a] - o[a], vy = v[b] - o[b];
        const double cross = ux * vy - uy * vx;
        return cross < -1e-9 * std::hypot(ux, uy) * std::hypot(vx, vy);
    };
    std::vector<D3> chain;
    for (int pass = 0; pass < 2; ++pass) {
        const size_t base = chain.size();
        for (size_t k = 0; k < p.size(); ++k) {
            const D3& q = pass == 0 ? p[k] : p[p.size() - 1 - k];
            while (chain.size() >= base + 2 && inward(chain[chain.size() - 2], chain.back(), q)) chain.pop_back();
            chain.push_back(q);
        }
    }
    return chain;
}

// The points of p that can be corners of its hull: all but those strictly inside the hull of its extremes in 26
// directions (a point strictly inside the hull of others is no corner). That hull's faces are the planes through
// three extremes with every extreme on one side; the tolerances keep the test on the sound side of rounding.
std::vector<D3> hull_corner_points(std::vector<D3> p) {
    if (p.size() < 64) return p;
    std::vector<D3> e;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                if (!dx && !dy && !dz) continue;
                const D3* best = &p[0];
                for (const D3& q : p)
                    if (dx * q[0] + dy * q[1] + dz * q[2] > dx * (*best)[0] + dy * (*best)[1] + dz * (*best)[2]) best = &q;
                if (std::find(e.begin(), e.end(), *best) == e.end()) e.push_back(*best);
            }
    double extent = 0.0;
    for (int c = 0; c < 3; ++c) {
        const auto [lo, hi] = std::minmax_element(p.begin(), p.end(), [c](const D3& u, const D3& v) { return u[c] < v[c]; });
        extent = std::max(extent, (*hi)[c] - (*lo)[c]);
    }
    struct Plane {
        D3 n;
        double d;
    };
    std::vector<Plane> faces;
    const double side = 1e-12 * extent;
    for (size_t i = 0; i < e.size(); ++i)
        for (size_t j = i + 1; j < e.size(); ++j)
            for (size_t k = j + 1; k < e.size(); ++k) {
                const D3 u{e[j][0] - e[i][0], e[j][1] - e[i][1], e[j][2] - e[i][2]};
                const D3 w{e[k][0] - e[i][0], e[k][1] - e[i][1], e[k][2] - e[i][2]};
                D3 n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
                const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                if (!(len > 1e-9 * extent * extent)) continue;
                for (double& c : n) c /= len;
                const double d = n[0] * e[i][0] + n[1] * e[i][1] + n[2] * e[i][2];
                int above = 0, below = 0;
                for (const D3& q : e) {
                    const double h = n[0] * q[0] + n[1] * q[1] + n[2] * q[2] - d;
                    above += h > side, below += h < -side;
                }
                if (above && below) continue;
                faces.push_back(above ? Plane{{-n[0], -n[1], -n[2]}, -d} : Plane{n, d});
            }
    // A flat set has no inside: every point stays.
    const double margin = 1e-9 * extent;
    std::vector<D3> out;
    for (const D3& q : p) {
        bool inside = !faces.empty();
        for (const Plane& f : faces)
            if (!(f.n[0] * q[0] + f.n[1] * q[1] + f.n[2] * q[2] < f.d - margin)) {
                inside = false;
                break;
            }
        if (!inside) out.push_back(q);
    }
    return out;
}

}  // namespace

std::vector<char> referenced_vertices(const MeshRecord& m) {
    std::vector<char> used(m.vertices.size(), 0);
    const int64_t n = static_cast<int64_t>(m.indices.size());
    // Every write is a 1: threads over a big mesh may write one vertex's mark at once (relaxed atomic stores, plain
    // stores on the machine).
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static) if (n > (int64_t{1} << 16))
    for (int64_t k = 0; k < n; ++k) {
        const Int3& t = m.indices[static_cast<size_t>(k)];
        for (const int v : {t.x, t.y, t.z})
            if (v >= 0 && static_cast<size_t>(v) < used.size())
                __atomic_store_n(&used[static_cast<size_t>(v)], char{1}, __ATOMIC_RELAXED);
    }
    return used;
}

PlacedBoxD placed_referenced_box(const SceneDescription& d, const std::function<D3(int32_t, uint32_t)>& vertex,
                                 const std::function<std::array<double, 12>(int32_t)>& transform) {
    const size_t n = d.instances.size();
    std::vector<std::array<double, 12>> m(n);
    // Which rows each mesh's instances hold, by the coordinates they read.
    std::vector<std::array<char, 8>> needed(d.meshes.size(), std::array<char, 8>{});
    for (size_t i = 0; i < n; ++i) {
        m[i] = transform(static_cast<int32_t>(i));
        for (int k = 0; k < 3; ++k) needed[static_cast<size_t>(d.instances[i].mesh_id)][row_reads(&m[i][4 * k])] = 1;
    }
    // Per mesh and the coordinates a row reads, the referenced vertices its extremes can lie at: any one for a
    // row reading none, the least and greatest along the one it reads, the plane hull for two, the hull's possible
    // corners for three.
    std::vector<std::array<std::vector<D3>, 8>> at(d.meshes.size());
    for (size_t mesh = 0; mesh < d.meshes.size(); ++mesh) {
        const std::array<char, 8>& need = needed[mesh];
        if (std::find(need.begin(), need.end(), 1) == need.end()) continue;
        const std::vector<char> used = referenced_vertices(d.meshes[mesh]);
        // Only rows reading two or three coordinates need the referenced vertices kept (a big mesh placed
        // unturned is passed over once).
        const bool keep = need[3] || need[5] || need[6] || need[7];
        std::vector<D3> referenced;
        std::array<D3, 3> lo{}, hi{};
        bool any = false;
        // A big mesh's vertices in contiguous runs, one a thread: each run's extremes and referenced vertices in
        // order, joined in the runs' order (a row reads only the coordinate an extreme is taken along).
        const int64_t nv = static_cast<int64_t>(used.size());
        const int team = nv > (int64_t{1} << 16) ? vexa::openmp_thread_count() : 1;
        std::vector<std::vector<D3>> kept(static_cast<size_t>(team));
        std::vector<std::array<D3, 3>> lo_of(static_cast<size_t>(team)), hi_of(static_cast<size_t>(team));
        std::vector<char> any_of(static_cast<size_t>(team), 0);
#pragma omp parallel for num_threads(team) schedule(static, 1) if (team > 1)
        for (int r = 0; r < team; ++r) {
            const size_t run = static_cast<size_t>(r);
            const int64_t v0 = nv * r / team, v1 = nv * (r + 1) / team;
            // Held by the thread, written back once: the runs' records share cache lines.
            std::array<D3, 3> l{}, h{};
            bool seen = false;
            std::vector<D3> mine;
            for (int64_t k = v0; k < v1; ++k) {
                const uint32_t v = static_cast<uint32_t>(k);
                if (!used[v]) continue;
                const D3 q = vertex(static_cast<int32_t>(mesh), v);
                if (keep) mine.push_back(q);
                for (int c = 0; c < 3; ++c) {
                    if (!seen || q[c] < l[c][c]) l[c] = q;
                    if (!seen || q[c] > h[c][c]) h[c] = q;
                }
                seen = true;
            }
            lo_of[run] = l, hi_of[run] = h, any_of[run] = seen ? 1 : 0;
            kept[run] = std::move(mine);
        }
        for (size_t run = 0; run < kept.size(); ++run) {
            if (!any_of[run]) continue;
            for (int c = 0; c < 3; ++c) {
                if (!any || lo_of[run][c][c] < lo[c][c]) lo[c] = lo_of[run][c];
                if (!any || hi_of[run][c][c] > hi[c][c]) hi[c] = hi_of[run][c];
            }
            any = true;
            referenced.insert(referenced.end(), kept[run].begin(), kept[run].end());
            std::vector<D3>().swap(kept[run]);
        }
        if (!any) continue;
        std::array<std::vector<D3>, 8>& a = at[mesh];
        a[0] = {lo[0]};
        a[1] = {lo[0], hi[0]};
        a[2] = {lo[1], hi[1]};
        a[4] = {lo[2], hi[2]};
        if (need[3]) a[3] = plane_hull_points(referenced, 0, 1);
        if (need[5]) a[5] = plane_hull_points(referenced, 0, 2);
        if (need[6]) a[6] = plane_hull_points(referenced, 1, 2);
        if (need[7]) a[7] = hull_corner_points(std::move(referenced));
    }
    const int64_t count = static_cast<int64_t>(n);
    D3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    // A few points an instance: a team pays off only for many instances.
#pragma omp parallel num_threads(vexa::openmp_thread_count()) if (count > (int64_t{1} << 14))
    {
        D3 tl{1e300, 1e300, 1e300}, th{-1e300, -1e300, -1e300};
#pragma omp for schedule(dynamic, 64) nowait
        for (int64_t i = 0; i < count; ++i) {
            const std::array<double, 12>& t = m[static_cast<size_t>(i)];
            const size_t mesh = static_cast<size_t>(d.instances[static_cast<size_t>(i)].mesh_id);
            for (int k = 0; k < 3; ++k) {
                const double* row = &t[static_cast<size_t>(4 * k)];
                for (const D3& p : at[mesh][static_cast<size_t>(row_reads(row))]) {
                    const double w = row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3];
                    tl[k] = std::min(tl[k], w), th[k] = std::max(th[k], w);
                }
            }
        }
#pragma omp critical(placed_referenced_box)
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], tl[k]), hi[k] = std::max(hi[k], th[k]);
    }
    return {lo, hi};
}

}  // namespace vexa
