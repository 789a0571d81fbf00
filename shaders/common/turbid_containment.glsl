// Twin of turbid/turbid_containment_query.hpp: the inside query of a crown mesh's containment grid, read from
// the packed words of the buffer the including shader names TURBID_GRID_WORDS (a uint array), at word offsets
// in place of pointers. Every step is `precise` and in double, so the answer is the host's.
#ifndef TURBID_CONTAINMENT_GLSL
#define TURBID_CONTAINMENT_GLSL

const uint kTurbidGridMagic = 0x31444754u;
const uint kTurbidPlacementMagic = 0x31504754u;
const uint kTurbidGridHeaderWords = 22u;
const uint kTurbidPlacementWords = 28u;
const int kTurbidUndecided = 127;

double turbid_word_double(uint i) { return packDouble2x32(uvec2(TURBID_GRID_WORDS[i], TURBID_GRID_WORDS[i + 1u])); }

struct TurbidGridView {
    uint base;
    ivec3 n;
    uint triangles, cells;
    dvec3 lo, cell;
    double near;
    uint corners, cell_first, listed, winding;  // word offsets from the start of the buffer
};

TurbidGridView turbid_grid_view(uint base) {
    TurbidGridView g;
    g.base = base;
    g.n = ivec3(int(TURBID_GRID_WORDS[base + 1u]), int(TURBID_GRID_WORDS[base + 2u]), int(TURBID_GRID_WORDS[base + 3u]));
    g.triangles = TURBID_GRID_WORDS[base + 4u];
    g.cells = TURBID_GRID_WORDS[base + 5u];
    for (uint a = 0u; a < 3u; ++a) {
        g.lo[a] = turbid_word_double(base + 8u + 2u * a);
        g.cell[a] = turbid_word_double(base + 14u + 2u * a);
    }
    g.near = turbid_word_double(base + 20u);
    g.corners = base + kTurbidGridHeaderWords;
    g.cell_first = g.corners + 18u * g.triangles;
    g.listed = g.cell_first + g.cells + 1u;
    g.winding = g.listed + TURBID_GRID_WORDS[base + 6u];
    return g;
}

dvec3 turbid_grid_centre(TurbidGridView g, int i, int j, int k) {
    precise dvec3 p = g.lo + (dvec3(double(i), double(j), double(k)) + 0.5LF) * g.cell;
    return p;
}

uint turbid_grid_cell(TurbidGridView g, int i, int j, int k) { return uint((k * g.n.y + j) * g.n.x + i); }

int turbid_segment_crossing(TurbidGridView g, uint t, dvec3 a, dvec3 b, double near_a, double near_b) {
    const uint o = g.corners + 18u * t;
    const dvec3 c0 = dvec3(turbid_word_double(o), turbid_word_double(o + 2u), turbid_word_double(o + 4u));
    const dvec3 c1 = dvec3(turbid_word_double(o + 6u), turbid_word_double(o + 8u), turbid_word_double(o + 10u));
    const dvec3 c2 = dvec3(turbid_word_double(o + 12u), turbid_word_double(o + 14u), turbid_word_double(o + 16u));
    const double near = max(near_a, near_b);
    precise dvec3 e1 = c1 - c0, e2 = c2 - c0, d = b - a;
    precise dvec3 h = dvec3(d.y * e2.z - d.z * e2.y, d.z * e2.x - d.x * e2.z, d.x * e2.y - d.y * e2.x);
    precise double det = e1.x * h.x + e1.y * h.y + e1.z * h.z;
    precise double len = sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    precise dvec3 r = a - c0;
    precise dvec3 n = dvec3(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
    precise double nn = sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    precise double da = (r.x * n.x + r.y * n.y + r.z * n.z) / nn;
    precise double db = da + (d.x * n.x + d.y * n.y + d.z * n.z) / nn;
    if ((da > near_a && db > near_b) || (da < -near_a && db < -near_b)) return 0;
    precise double flat_limit = 1e-12LF * len * nn;
    const bool in_plane = !(abs(det) > flat_limit);
    if (abs(da) <= near_a || abs(db) <= near_b) {
        const dvec3 p = abs(db) <= near_b ? b : a;
        precise dvec3 q = p - c0;
        precise double ee = e2.x * e2.x + e2.y * e2.y + e2.z * e2.z;
        precise double ff = e1.x * e1.x + e1.y * e1.y + e1.z * e1.z;
        precise double gg = e1.x * e2.x + e1.y * e2.y + e1.z * e2.z;
        precise double hh = ee * ff - gg * gg;
        precise double s = q.x * e1.x + q.y * e1.y + q.z * e1.z;
        precise double u = q.x * e2.x + q.y * e2.y + q.z * e2.z;
        precise double beta = (s * ee - u * gg) / hh;
        precise double gamma = (u * ff - s * gg) / hh;
        precise double slack = near / sqrt(ee < ff ? ee : ff);
        precise double bg = beta + gamma;
        if (!(beta < -slack || gamma < -slack || bg > 1.0LF + slack)) return 2;
        if (in_plane) return 0;
    } else if (in_plane) {
        return 2;
    }
    if ((da > 0.0LF) == (db > 0.0LF)) return 0;
    precise double inv = 1.0LF / det;
    precise double u = (r.x * h.x + r.y * h.y + r.z * h.z) * inv;
    precise dvec3 q = dvec3(r.y * e1.z - r.z * e1.y, r.z * e1.x - r.x * e1.z, r.x * e1.y - r.y * e1.x);
    precise double v = (d.x * q.x + d.y * q.y + d.z * q.z) * inv;
    precise double uv = u + v;
    const double eps = 1e-9LF;
    if (u < -eps || v < -eps || uv > 1.0LF + eps) return 0;
    if (u < eps || v < eps || uv > 1.0LF - eps) return 2;
    return db > da ? 1 : -1;
}

// Signed crossings of segment a -> b with the triangles of cell c; false when one cannot be told.
bool turbid_grid_crossings(TurbidGridView g, dvec3 a, dvec3 b, uint c, double near_b, out int total) {
    total = 0;
    const uint end = TURBID_GRID_WORDS[g.cell_first + c + 1u];
    for (uint s = TURBID_GRID_WORDS[g.cell_first + c]; s < end; ++s) {
        const int x = turbid_segment_crossing(g, TURBID_GRID_WORDS[g.listed + s], a, b, g.near, near_b);
        if (x == 2) return false;
        total += x;
    }
    return true;
}

int turbid_grid_query(TurbidGridView g, dvec3 p, double near) {
    ivec3 ijk;
    bool beyond = false;
    for (int a = 0; a < 3; ++a) {
        precise double x = (p[a] - g.lo[a]) / g.cell[a];
        if (x != x) return 0;
        precise double below = -x * g.cell[a], above = (x - double(g.n[a])) * g.cell[a];
        const double off = x < 0.0LF ? below : (x >= double(g.n[a]) ? above : 0.0LF);
        if (off > near) return 0;
        beyond = beyond || off > 0.0LF;
        const double f = floor(x);
        ijk[a] = f < 0.0LF ? 0 : (f > double(g.n[a] - 1) ? g.n[a] - 1 : int(f));
    }
    if (beyond) return -1;
    const uint c = turbid_grid_cell(g, ijk.x, ijk.y, ijk.z);
    const int w = int(TURBID_GRID_WORDS[g.winding + c]);
    if (w == kTurbidUndecided) return -1;
    if (TURBID_GRID_WORDS[g.cell_first + c] == TURBID_GRID_WORDS[g.cell_first + c + 1u] && near <= g.near)
        return w != 0 ? 1 : 0;
    const dvec3 centre = turbid_grid_centre(g, ijk.x, ijk.y, ijk.z);
    int crossed = 0;
    if (!turbid_grid_crossings(g, centre, p, c, max(near, g.near), crossed)) return -1;
    return w - crossed != 0 ? 1 : 0;
}

// The placed owner's record at word `record` for a world point: 1 inside, 0 outside, -1 for the full test.
int turbid_placed_grid_query(uint record, uint words, vec3 world) {
    if (record + kTurbidPlacementWords + kTurbidGridHeaderWords > words) return -1;
    if (TURBID_GRID_WORDS[record] != kTurbidPlacementMagic ||
        TURBID_GRID_WORDS[record + kTurbidPlacementWords] != kTurbidGridMagic)
        return -1;
    double m[13];
    for (uint k = 0u; k < 13u; ++k) m[k] = turbid_word_double(record + 2u + 2u * k);
    const dvec3 x = dvec3(world);
    precise dvec3 q = dvec3(m[0] * x.x + m[1] * x.y + m[2] * x.z + m[3], m[4] * x.x + m[5] * x.y + m[6] * x.z + m[7],
                            m[8] * x.x + m[9] * x.y + m[10] * x.z + m[11]);
    return turbid_grid_query(turbid_grid_view(record + kTurbidPlacementWords), q, m[12]);
}

#endif
