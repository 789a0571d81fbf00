// The spectral value of a resident Turbid observation field at a leaf collision, for the backward image: the
// owner of the collision's instance, its deepest cell that holds the point, the orientation bin of the leaf
// normal there or in the nearest ancestor that has weight, else the best-aligned populated bin of the owner's
// root (the CPU tracer's collision lookup, cpu/turbid_collision_source.cpp).
//
// The cell and bin addressing is turbid_field.glsl's in single precision: the backward programs must also run on
// devices without 64-bit floats. A point or normal on a cell or bin edge may fall on the other side of it.
//
// The including program declares the bound set: obs_cells (rows of path_low, path_high, parent, owner, depth, sample_count), obs_owner_rows (two vec4 per
// owner: minimum, maximum), obs_data (256 words per cell: 32 bins of 8, word 0 the weight), obs_front and
// obs_back ([cell][bin][band]) and obs_instance_owner (owner per scene instance, -1 for none).
#ifndef VEXA_TURBID_OBSERVATION_GLSL
#define VEXA_TURBID_OBSERVATION_GLSL

const uint kObsMaxDepth = 10u;

// Octant digits of the point down to depth 10, the first level in the top digit.
uint obs_morton10(vec3 p, vec3 lo, vec3 hi) {
    uint q[3];
    for (int a = 0; a < 3; ++a) {
        precise float num = p[a] - lo[a];
        precise float den = hi[a] - lo[a];
        float t = den > 0.0 ? num / den : 0.0;
        if (!(t < 1.0)) t = isnan(t) ? 0.0 : 0.99999994;
        if (t < 0.0) t = 0.0;
        q[a] = min(uint(t * 1024.0), 1023u);
    }
    uint code = 0u;
    for (uint i = 0u; i < kObsMaxDepth; ++i) {
        const uint s = 9u - i;
        code = (code << 3) | (((q[2] >> s) & 1u) << 2) | (((q[1] >> s) & 1u) << 1) | ((q[0] >> s) & 1u);
    }
    return code;
}

// Orientation bin (theta bin x 8 + phi bin) of a normal folded into the upper hemisphere; -1 for a zero normal.
int obs_orientation_bin(vec3 n) {
    if (n.z < 0.0) n = -n;
    const float len = length(n);
    if (!(len > 0.0)) return -1;
    const float c = clamp(n.z / len, 0.0, 1.0);
    const uint tb = (c <= 0.92387953 ? 1u : 0u) + (c <= 0.70710678 ? 1u : 0u) + (c <= 0.38268343 ? 1u : 0u);
    const float x = n.x, y = n.y;
    uint pb;
    if (y == 0.0) pb = x < 0.0 ? 4u : 0u;
    else if (y > 0.0) pb = x > 0.0 ? (y < x ? 0u : 1u) : (y > -x ? 2u : 3u);
    else pb = x < 0.0 ? (-y < -x ? 4u : 5u) : (-y > x ? 6u : 7u);
    return int(tb * 8u + pb);
}

uint obs_aligned_path(uint c) { return obs_cells[c].path_low << (3u * (kObsMaxDepth - min(obs_cells[c].depth, kObsMaxDepth))); }

float obs_weight(uint c, uint bin) { return obs_data[c * 256u + bin * 8u]; }

// The parent of a cell, -1 for a root (and for an index outside the rows).
int obs_parent(uint c) {
    const int p = obs_cells[c].parent;
    return p >= 0 && p < obs_cells.length() ? p : -1;
}

// Cell and bin of the value at q with leaf normal n for the owner of instance `inst`: 1 found, 0 the instance
// has an owner in the bound set but no populated bin answers (the CPU tracer refuses such a lookup; here the
// leaf emits nothing), -1 no owner serves the instance.
int observation_slot(int inst, vec3 q, vec3 n, out uint cell, out uint bin_out) {
    cell = 0u;
    bin_out = 0u;
    if (inst < 0 || inst >= obs_instance_owner.length()) return -1;
    const int owner = obs_instance_owner[inst];
    if (owner < 0) return -1;
    if (2 * owner + 1 >= obs_owner_rows.length()) return 0;
    // The owner's cells [first, end): rows are sorted by owner.
    const uint n_cells = uint(obs_cells.length());
    uint lo = 0u, hi = n_cells;
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        if (obs_cells[mid].owner < owner) lo = mid + 1u;
        else hi = mid;
    }
    const uint first = lo;
    hi = n_cells;
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        if (obs_cells[mid].owner <= owner) lo = mid + 1u;
        else hi = mid;
    }
    const uint end = lo;
    if (first == end) return 0;
    const uint key = obs_morton10(q, obs_owner_rows[2 * owner].xyz, obs_owner_rows[2 * owner + 1].xyz);
    // Within an owner the cells are in depth-first order: the last one whose aligned path is not above the
    // point's, then up to the first one that holds it.
    lo = first + 1u;
    hi = end;
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        if (obs_aligned_path(mid) <= key) lo = mid + 1u;
        else hi = mid;
    }
    uint c = lo - 1u;
    for (uint guard = 0u; guard <= kObsMaxDepth && obs_parent(c) >= 0; ++guard) {
        const uint d = min(obs_cells[c].depth, kObsMaxDepth);
        if ((d == 0u ? 0u : key >> (3u * (kObsMaxDepth - d))) == obs_cells[c].path_low) break;
        c = uint(obs_parent(c));
    }
    const int bin = obs_orientation_bin(n);
    if (bin >= 0)
        for (uint guard = 0u; guard <= kObsMaxDepth && !(obs_weight(c, uint(bin)) > 0.0) && obs_parent(c) >= 0; ++guard)
            c = uint(obs_parent(c));
    if (bin >= 0 && obs_weight(c, uint(bin)) > 0.0) {
        cell = c;
        bin_out = uint(bin);
        return 1;
    }
    // No populated ancestor: the populated bin of the owner's root closest to the upward normal.
    vec3 d = n;
    if (d.z < 0.0) d = -d;
    const float len = length(d);
    if (!(len > 0.0)) return 0;
    int best = -1;
    float best_dot = 0.0;
    for (uint k = 0u; k < 32u; ++k) {
        if (!(obs_weight(first, k) > 0.0)) continue;
        const float th = (float(k >> 3) + 0.5) * 0.39269908;
        const float ph = (float(k & 7u) + 0.5) * 0.78539816;
        const float dt = dot(vec3(sin(th) * cos(ph), sin(th) * sin(ph), cos(th)), d) / len;
        if (best < 0 || dt > best_dot) {
            best = int(k);
            best_dot = dt;
        }
    }
    if (best < 0) return 0;
    cell = first;
    bin_out = uint(best);
    return 1;
}

#endif
