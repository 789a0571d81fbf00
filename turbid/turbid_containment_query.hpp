#pragma once
// The inside query of a crown mesh's containment grid over its packed words, one source for the host, the CUDA
// kernel and (as shaders/common/turbid_containment.glsl) the Vulkan shader, so that every sampler asks the same
// question of the same table at the cost of one cell's triangles.
//
// Mesh block (32-bit words): [0] kTurbidGridMagic, [1..3] cells per axis, [4] triangles T, [5] cells C, [6] listed
// entries L, [7] 0, [8..21] doubles lo[3], cell[3], near, then 9 doubles per triangle (the mesh's own frame), C + 1
// offsets into the L listed triangles, the L triangle numbers, C centre windings (int32; kTurbidUndecided when the
// centre lies on the surface). A placed owner adds a record in front: [0] kTurbidPlacementMagic, [1] 0,
// world_to_object (12 doubles, 3 x 4 row major), the placed rounding (mesh frame).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "physics/hd.hpp"

namespace vexa::turbid {

constexpr uint32_t kTurbidGridMagic = 0x31444754u;       // "TGD1"
constexpr uint32_t kTurbidPlacementMagic = 0x31504754u;  // "TGP1"
constexpr uint32_t kTurbidGridHeaderWords = 22;
constexpr uint32_t kTurbidPlacementWords = 28;
constexpr int32_t kTurbidUndecided = 127;

VEXA_HD_INLINE double turbid_word_double(const uint32_t* w, uint64_t i) {
    const uint64_t bits = static_cast<uint64_t>(w[i]) | (static_cast<uint64_t>(w[i + 1]) << 32);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

struct TurbidGridView {
    const uint32_t* w;
    int32_t n[3];
    uint32_t triangles, cells;
    double lo[3], cell[3], near;
    uint64_t corners, cell_first, listed, winding;  // word offsets
};

VEXA_HD inline TurbidGridView turbid_grid_view(const uint32_t* w) {
    TurbidGridView g{};
    g.w = w;
    for (int a = 0; a < 3; ++a) g.n[a] = static_cast<int32_t>(w[1 + a]);
    g.triangles = w[4];
    g.cells = w[5];
    for (int a = 0; a < 3; ++a) {
        g.lo[a] = turbid_word_double(w, 8 + 2 * a);
        g.cell[a] = turbid_word_double(w, 14 + 2 * a);
    }
    g.near = turbid_word_double(w, 20);
    g.corners = kTurbidGridHeaderWords;
    g.cell_first = g.corners + 18ull * g.triangles;
    g.listed = g.cell_first + g.cells + 1;
    g.winding = g.listed + w[6];
    return g;
}

VEXA_HD_INLINE uint64_t turbid_grid_words(const uint32_t* w) {
    return kTurbidGridHeaderWords + 18ull * w[4] + 2ull * w[5] + 1 + w[6];
}

VEXA_HD_INLINE void turbid_grid_centre(const TurbidGridView& g, int64_t i, int64_t j, int64_t k, double p[3]) {
    p[0] = g.lo[0] + (static_cast<double>(i) + 0.5) * g.cell[0];
    p[1] = g.lo[1] + (static_cast<double>(j) + 0.5) * g.cell[1];
    p[2] = g.lo[2] + (static_cast<double>(k) + 0.5) * g.cell[2];
}

VEXA_HD_INLINE uint32_t turbid_grid_cell(const TurbidGridView& g, int64_t i, int64_t j, int64_t k) {
    return static_cast<uint32_t>((k * g.n[1] + j) * g.n[0] + i);
}

// The crossing of segment a -> b with triangle t: its sign (+1 along the face normal, -1 against), 0 for no
// crossing, or 2 when it cannot be told (at an edge or corner, in the face's plane, or an end within its reach
// of the face: `near_a` of a, `near_b` of b).
VEXA_HD inline int turbid_segment_crossing(const TurbidGridView& g, uint32_t t, const double a[3], const double b[3],
                                           double near_a, double near_b) {
    double c[9];
    for (int k = 0; k < 9; ++k) c[k] = turbid_word_double(g.w, g.corners + 18ull * t + 2 * k);
    const double near = near_a > near_b ? near_a : near_b;
    const double e1[3] = {c[3] - c[0], c[4] - c[1], c[5] - c[2]}, e2[3] = {c[6] - c[0], c[7] - c[1], c[8] - c[2]};
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double h[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const double det = e1[0] * h[0] + e1[1] * h[1] + e1[2] * h[2];
    const double len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double r[3] = {a[0] - c[0], a[1] - c[1], a[2] - c[2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double nn = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Signed distances of the ends from the face's plane.
    const double da = (r[0] * n[0] + r[1] * n[1] + r[2] * n[2]) / nn;
    const double db = da + (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / nn;
    if ((da > near_a && db > near_b) || (da < -near_a && db < -near_b)) return 0;
    const bool flat = !(fabs(det) > 1e-12 * len * nn);  // the segment runs in the face's plane
    if (fabs(da) <= near_a || fabs(db) <= near_b) {
        // An end lies within its reach of the plane: over the face (with that reach) it cannot be told; beside
        // the face the segment crosses it only away from that end, as any segment does.
        const double* p = fabs(db) <= near_b ? b : a;
        const double q[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        const double ee = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
        const double ff = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
        const double gg = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2], hh = ee * ff - gg * gg;
        const double s = q[0] * e1[0] + q[1] * e1[1] + q[2] * e1[2], u = q[0] * e2[0] + q[1] * e2[1] + q[2] * e2[2];
        const double beta = (s * ee - u * gg) / hh, gamma = (u * ff - s * gg) / hh;
        const double slack = near / sqrt(ee < ff ? ee : ff);
        if (!(beta < -slack || gamma < -slack || beta + gamma > 1.0 + slack)) return 2;
        if (flat) return 0;
    } else if (flat) {
        return 2;
    }
    if ((da > 0.0) == (db > 0.0)) return 0;  // both ends on one side: the plane is met beyond the segment
    const double inv = 1.0 / det;
    const double u = (r[0] * h[0] + r[1] * h[1] + r[2] * h[2]) * inv;
    const double q[3] = {r[1] * e1[2] - r[2] * e1[1], r[2] * e1[0] - r[0] * e1[2], r[0] * e1[1] - r[1] * e1[0]};
    const double v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) * inv;
    const double eps = 1e-9;
    if (u < -eps || v < -eps || u + v > 1.0 + eps) return 0;
    if (u < eps || v < eps || u + v > 1.0 - eps) return 2;
    return db > da ? 1 : -1;
}

// Signed crossings of segment a -> b with the triangles listed in `count` (1 or 2) cells, a triangle listed in
// both counted once; false when one cannot be told.
VEXA_HD inline bool turbid_grid_crossings(const TurbidGridView& g, const double a[3], const double b[3],
                                          const uint32_t* cells, int count, double near_b, int& total) {
    total = 0;
    for (int c = 0; c < count; ++c) {
        const uint32_t end = g.w[g.cell_first + cells[c] + 1];
        for (uint32_t s = g.w[g.cell_first + cells[c]]; s < end; ++s) {
            const uint32_t t = g.w[g.listed + s];
            if (c == 1) {
                bool in_first = false;
                const uint32_t first_end = g.w[g.cell_first + cells[0] + 1];
                for (uint32_t q = g.w[g.cell_first + cells[0]]; q < first_end && !in_first; ++q)
                    in_first = g.w[g.listed + q] == t;
                if (in_first) continue;
            }
            const int x = turbid_segment_crossing(g, t, a, b, g.near, near_b);
            if (x == 2) return false;
            total += x;
        }
    }
    return true;
}

// 1 when the point (mesh frame) is inside, 0 outside, -1 undecided (the caller runs the full test): within
// `near` (mesh frame; at least the grid's own) of a face, where the caller's rounding of the placed surface may
// put the point on either side.
VEXA_HD inline int turbid_grid_query(const TurbidGridView& g, const double p[3], double near) {
    int32_t ijk[3];
    bool beyond = false;
    for (int a = 0; a < 3; ++a) {
        const double x = (p[a] - g.lo[a]) / g.cell[a];
        if (x != x) return 0;
        // Outside the mesh's box: outside, unless within the caller's reach of it (the placed faces may be there).
        const double off = x < 0.0 ? -x * g.cell[a] : (x >= g.n[a] ? (x - g.n[a]) * g.cell[a] : 0.0);
        if (off > near) return 0;
        beyond = beyond || off > 0.0;
        const double f = floor(x);
        ijk[a] = f < 0.0 ? 0 : (f > g.n[a] - 1 ? g.n[a] - 1 : static_cast<int32_t>(f));
    }
    if (beyond) return -1;
    const uint32_t c = turbid_grid_cell(g, ijk[0], ijk[1], ijk[2]);
    const int32_t w = static_cast<int32_t>(g.w[g.winding + c]);
    if (w == kTurbidUndecided) return -1;
    // No face reaches the cell (grown by the grid's band): the centre's side is the point's, if the point lies
    // farther than `near` from every face; a cell's triangles are listed with the grid's band only.
    if (g.w[g.cell_first + c] == g.w[g.cell_first + c + 1] && near <= g.near) return w != 0 ? 1 : 0;
    double centre[3];
    turbid_grid_centre(g, ijk[0], ijk[1], ijk[2], centre);
    int crossed = 0;
    if (!turbid_grid_crossings(g, centre, p, &c, 1, near > g.near ? near : g.near, crossed)) return -1;
    return w - crossed != 0 ? 1 : 0;
}

// The query of a placed owner's record (placement, then its mesh block) for a world point: 1, 0 or -1 as above.
VEXA_HD inline int turbid_placed_grid_query(const uint32_t* record, const float world[3]) {
    if (record[0] != kTurbidPlacementMagic || record[kTurbidPlacementWords] != kTurbidGridMagic) return -1;
    double m[13];
    for (int k = 0; k < 13; ++k) m[k] = turbid_word_double(record, 2 + 2 * k);
    const double x = world[0], y = world[1], z = world[2];
    const double q[3] = {m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
                         m[8] * x + m[9] * y + m[10] * z + m[11]};
    return turbid_grid_query(turbid_grid_view(record + kTurbidPlacementWords), q, m[12]);
}

}  // namespace vexa::turbid
