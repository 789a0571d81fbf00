#include "turbid/turbid_containment.hpp"

#include <algorithm>
#include <cmath>

namespace vexa::turbid {

namespace {

// Parameters of a segment crossing one triangle: the crossing's sign (+1 along the face normal, -1 against), 0 for
// no crossing, or 2 when it cannot be told (at an edge or corner, in the face's plane, or an end within its `near`
// of the face: `near_a` of a, `near_b` of b).
int segment_crossing(const double* c, const double a[3], const double b[3], double near_a, double near_b) {
    const double near = std::max(near_a, near_b);
    const double e1[3] = {c[3] - c[0], c[4] - c[1], c[5] - c[2]}, e2[3] = {c[6] - c[0], c[7] - c[1], c[8] - c[2]};
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double h[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const double det = e1[0] * h[0] + e1[1] * h[1] + e1[2] * h[2];
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double r[3] = {a[0] - c[0], a[1] - c[1], a[2] - c[2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Signed distances of the ends from the face's plane.
    const double da = (r[0] * n[0] + r[1] * n[1] + r[2] * n[2]) / nn;
    const double db = da + (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / nn;
    if ((da > near_a && db > near_b) || (da < -near_a && db < -near_b)) return 0;
    const bool flat = !(std::fabs(det) > 1e-12 * len * nn);  // the segment runs in the face's plane
    if (std::fabs(da) <= near_a || std::fabs(db) <= near_b) {
        // An end lies within its reach of the plane: over the face (with that reach) it cannot be told; beside
        // the face the segment crosses it only away from that end, as any segment does.
        const double* p = std::fabs(db) <= near_b ? b : a;
        const double q[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        const double ee = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2], ff = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
        const double gg = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2], hh = ee * ff - gg * gg;
        const double s = q[0] * e1[0] + q[1] * e1[1] + q[2] * e1[2], t = q[0] * e2[0] + q[1] * e2[1] + q[2] * e2[2];
        const double beta = (s * ee - t * gg) / hh, gamma = (t * ff - s * gg) / hh;
        const double slack = near / std::sqrt(std::min(ee, ff));
        if (!(beta < -slack || gamma < -slack || beta + gamma > 1.0 + slack)) return 2;
        if (flat) return 0;
    } else if (flat) {
        return 2;
    }
    if ((da > 0.0) == (db > 0.0)) return 0;  // both ends on one side: the plane is met beyond the segment
    const double inv = 1.0 / det;
    const double u = (r[0] * h[0] + r[1] * h[1] + r[2] * h[2]) * inv;
    const double g[3] = {r[1] * e1[2] - r[2] * e1[1], r[2] * e1[0] - r[0] * e1[2], r[0] * e1[1] - r[1] * e1[0]};
    const double v = (d[0] * g[0] + d[1] * g[1] + d[2] * g[2]) * inv;
    const double eps = 1e-9;
    if (u < -eps || v < -eps || u + v > 1.0 + eps) return 0;
    if (u < eps || v < eps || u + v > 1.0 - eps) return 2;
    return db > da ? 1 : -1;
}

// Winding number of the closed triangles at p, from their solid angles (double precision).
double winding_number(const TurbidContainment& g, const double p[3]) {
    double sum = 0.0;
    const size_t nt = g.corners.size() / 9;
    for (size_t t = 0; t < nt; ++t) {
        const double* c = &g.corners[9 * t];
        const double a[3] = {c[0] - p[0], c[1] - p[1], c[2] - p[2]}, b[3] = {c[3] - p[0], c[4] - p[1], c[5] - p[2]},
                     e[3] = {c[6] - p[0], c[7] - p[1], c[8] - p[2]};
        const double det = a[0] * (b[1] * e[2] - b[2] * e[1]) - a[1] * (b[0] * e[2] - b[2] * e[0]) +
                           a[2] * (b[0] * e[1] - b[1] * e[0]);
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        const double le = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2], ae = a[0] * e[0] + a[1] * e[1] + a[2] * e[2];
        const double be = b[0] * e[0] + b[1] * e[1] + b[2] * e[2];
        sum += 2.0 * std::atan2(det, la * lb * le + ab * le + ae * lb + be * la);
    }
    return sum / (4.0 * M_PI);
}

void centre_of(const TurbidContainment& g, int64_t i, int64_t j, int64_t k, double p[3]) {
    p[0] = g.lo[0] + (static_cast<double>(i) + 0.5) * g.cell[0];
    p[1] = g.lo[1] + (static_cast<double>(j) + 0.5) * g.cell[1];
    p[2] = g.lo[2] + (static_cast<double>(k) + 0.5) * g.cell[2];
}

size_t cell_index(const TurbidContainment& g, int64_t i, int64_t j, int64_t k) {
    return static_cast<size_t>((k * g.n[1] + j) * g.n[0] + i);
}

// Signed crossings of segment a -> b with the triangles of the cells given; false when one cannot be told.
bool crossings(const TurbidContainment& g, const double a[3], const double b[3], const size_t* cells, int count,
               double near_b, int& total) {
    total = 0;
    for (int c = 0; c < count; ++c) {
        for (uint32_t s = g.cell_first[cells[c]]; s < g.cell_first[cells[c] + 1]; ++s) {
            const uint32_t t = g.cell_triangles[s];
            // A triangle listed in both cells is counted once: in the first.
            if (c == 1) {
                bool in_first = false;
                for (uint32_t q = g.cell_first[cells[0]]; q < g.cell_first[cells[0] + 1] && !in_first; ++q)
                    in_first = g.cell_triangles[q] == t;
                if (in_first) continue;
            }
            const int x = segment_crossing(&g.corners[9 * static_cast<size_t>(t)], a, b, g.near, near_b);
            if (x == 2) return false;
            total += x;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<const TurbidContainment> build_turbid_containment(const float* vertices, const uint32_t* triangles,
                                                                  uint64_t count) {
    auto g = std::make_shared<TurbidContainment>();
    g->corners.resize(static_cast<size_t>(9 * count));
    double hi[3];
    for (int a = 0; a < 3; ++a) {
        g->lo[a] = INFINITY;
        hi[a] = -INFINITY;
    }
    for (uint64_t t = 0; t < count; ++t)
        for (int j = 0; j < 3; ++j)
            for (int a = 0; a < 3; ++a) {
                const double v = vertices[3 * static_cast<uint64_t>(triangles[3 * t + j]) + a];
                g->corners[static_cast<size_t>(9 * t + 3 * j + a)] = v;
                g->lo[a] = std::min(g->lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, hi[a] - g->lo[a]);
    // About one triangle per cell on a closed surface: n^2 cells meet it on each of the box's 6 faces' worth.
    const int32_t res = std::clamp(static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(count) / 6.0))), 1, 96);
    g->near = 1e-6 * extent;
    for (int a = 0; a < 3; ++a) {
        const double pad = 1e-4 * extent;
        g->lo[a] -= pad;
        const double span = hi[a] + pad - g->lo[a];
        g->n[a] = span > 0.0 ? res : 1;
        g->cell[a] = span > 0.0 ? span / g->n[a] : 1.0;
    }
    const size_t cells = static_cast<size_t>(g->n[0]) * g->n[1] * g->n[2];
    // Cells per triangle: those its box meets (grown by `near`).
    std::vector<uint32_t> fill(cells + 1, 0);
    auto range = [&](uint64_t t, int a, int32_t& first, int32_t& last) {
        double mn = INFINITY, mx = -INFINITY;
        for (int j = 0; j < 3; ++j) {
            mn = std::min(mn, g->corners[static_cast<size_t>(9 * t + 3 * j + a)]);
            mx = std::max(mx, g->corners[static_cast<size_t>(9 * t + 3 * j + a)]);
        }
        first = std::clamp(static_cast<int32_t>(std::floor((mn - g->near - g->lo[a]) / g->cell[a])), 0, g->n[a] - 1);
        last = std::clamp(static_cast<int32_t>(std::floor((mx + g->near - g->lo[a]) / g->cell[a])), 0, g->n[a] - 1);
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t t = 0; t < count; ++t) {
            int32_t f[3], l[3];
            for (int a = 0; a < 3; ++a) range(t, a, f[a], l[a]);
            for (int32_t k = f[2]; k <= l[2]; ++k)
                for (int32_t j = f[1]; j <= l[1]; ++j)
                    for (int32_t i = f[0]; i <= l[0]; ++i) {
                        const size_t c = cell_index(*g, i, j, k);
                        if (pass == 0)
                            ++fill[c + 1];
                        else
                            g->cell_triangles[fill[c]++] = static_cast<uint32_t>(t);
                    }
        }
        if (pass == 0) {
            for (size_t c = 0; c < cells; ++c) fill[c + 1] += fill[c];
            g->cell_first = fill;
            g->cell_triangles.resize(fill[cells]);
        }
    }
    // Centre windings along each x row, from a point left of the box (outside: 0); a step that cannot be told
    // takes the centre's full solid-angle sum.
    g->centre_winding.assign(cells, kUndecided);
    for (int32_t k = 0; k < g->n[2]; ++k)
        for (int32_t j = 0; j < g->n[1]; ++j) {
            double from[3];
            centre_of(*g, -1, j, k, from);
            int w = 0;
            bool known = true;
            for (int32_t i = 0; i < g->n[0]; ++i) {
                double to[3];
                centre_of(*g, i, j, k, to);
                const size_t c = cell_index(*g, i, j, k);
                size_t pair[2] = {i > 0 ? cell_index(*g, i - 1, j, k) : c, c};
                int crossed = 0;
                if (known && crossings(*g, from, to, pair, i > 0 ? 2 : 1, g->near, crossed)) {
                    w -= crossed;  // crossing against an outward face enters the volume
                } else {
                    const double exact = winding_number(*g, to);
                    known = std::fabs(exact - std::round(exact)) < 0.25;
                    w = static_cast<int>(std::lround(exact));
                }
                g->centre_winding[c] = known ? static_cast<int8_t>(std::clamp(w, -1, 1)) : kUndecided;
                std::copy(to, to + 3, from);
            }
        }
    return g;
}

int turbid_containment_query(const TurbidContainment& g, const double p[3], double near) {
    int32_t ijk[3];
    bool beyond = false;
    for (int a = 0; a < 3; ++a) {
        const double x = (p[a] - g.lo[a]) / g.cell[a];
        if (std::isnan(x)) return 0;
        // Outside the mesh's box: outside, unless within the caller's reach of it (the placed faces may be there).
        const double off = x < 0.0 ? -x * g.cell[a] : (x >= g.n[a] ? (x - g.n[a]) * g.cell[a] : 0.0);
        if (off > near) return 0;
        beyond = beyond || off > 0.0;
        ijk[a] = std::clamp(static_cast<int32_t>(std::floor(x)), 0, g.n[a] - 1);
    }
    if (beyond) return -1;
    const size_t c = cell_index(g, ijk[0], ijk[1], ijk[2]);
    const int8_t w = g.centre_winding[c];
    if (w == kUndecided) return -1;
    // No face reaches the cell (grown by the grid's band): the centre's side is the point's, if the point lies
    // farther than `near` from every face; a cell's triangles are listed with the grid's band only.
    if (g.cell_first[c] == g.cell_first[c + 1] && near <= g.near) return w != 0 ? 1 : 0;
    double centre[3];
    centre_of(g, ijk[0], ijk[1], ijk[2], centre);
    int crossed = 0;
    if (!crossings(g, centre, p, &c, 1, std::max(near, g.near), crossed)) return -1;
    return w - crossed != 0 ? 1 : 0;
}

double turbid_placed_rounding(const float m[12], const double inv[12], const TurbidContainment& g) {
    // The largest placed coordinate, bounded through the grid's box corners, and how far a world step of one
    // float rounding there moves in the mesh's frame (the inverse's largest row sum).
    double magnitude = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
        double p[3];
        for (int a = 0; a < 3; ++a) p[a] = g.lo[a] + ((corner >> a) & 1) * g.n[a] * g.cell[a];
        for (int r = 0; r < 3; ++r)
            magnitude = std::max(magnitude, std::fabs(m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] +
                                                      m[4 * r + 3]));
    }
    double stretch = 0.0;
    for (int r = 0; r < 3; ++r)
        stretch = std::max(stretch, std::fabs(inv[4 * r]) + std::fabs(inv[4 * r + 1]) + std::fabs(inv[4 * r + 2]));
    // A placed corner is rounded in each of its three products and sums; a point drawn is rounded once more.
    return 6.0 * 0x1p-24 * magnitude * stretch;
}

}  // namespace vexa::turbid
