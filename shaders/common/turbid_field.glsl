// Cell addressing of a TurbidField (turbid/turbid_field_octree.hpp): the depth-10 octant path of a point in its
// owner's bounds and the orientation bin of a normal, in the host's double precision so that the device places
// every sample and query in the host's cell and bin.
#ifndef VEXA_TURBID_FIELD_GLSL
#define VEXA_TURBID_FIELD_GLSL

const uint kFieldMaxDepth = 10u;
const uint kFieldBins = 32u;
const uint kFieldNoParent = 0xFFFFFFFFu;

// Octant digits of the point down to depth 10, the first level in the top digit (30 bits).
uint field_morton10(vec3 p, vec3 lo, vec3 hi) {
    uint q[3];
    for (int a = 0; a < 3; ++a) {
        precise float num = p[a] - lo[a];
        precise float den = hi[a] - lo[a];
        double t = den > 0.0 ? double(num) / double(den) : 0.0LF;
        const double below_one = 0.99999999999999989LF;  // largest double below 1
        if (!(t < below_one)) t = isnan(t) ? 0.0LF : below_one;
        if (t < 0.0LF) t = 0.0LF;
        q[a] = uint(t * 1024.0LF);
    }
    uint code = 0u;
    for (uint i = 0u; i < kFieldMaxDepth; ++i) {
        const uint s = 9u - i;
        code = (code << 3) | (((q[2] >> s) & 1u) << 2) | (((q[1] >> s) & 1u) << 1) | ((q[0] >> s) & 1u);
    }
    return code;
}

// The depth-d path of a depth-10 code.
uint field_prefix(uint code, uint d) { return d == 0u ? 0u : code >> (3u * (kFieldMaxDepth - d)); }

// Orientation bin (theta bin x 8 + phi bin) of a normal folded into the upper hemisphere; -1 for a zero normal.
// The host's acos and atan2 are replaced by comparisons with the bin edges.
int field_orientation_bin(vec3 n) {
    double x = double(n.x), y = double(n.y), z = double(n.z);
    if (z < 0.0LF) {
        x = -x;
        y = -y;
        z = -z;
    }
    const double len = sqrt(x * x + y * y + z * z);
    if (!(len > 0.0LF)) return -1;
    double c = clamp(z / len, 0.0LF, 1.0LF);
    uint tb = (c <= 0.92387953251128674LF ? 1u : 0u) + (c <= 0.70710678118654757LF ? 1u : 0u) +
              (c <= 0.38268343236508978LF ? 1u : 0u);
    uint pb;
    if (y == 0.0LF) pb = x < 0.0LF ? 4u : 0u;
    else if (y > 0.0LF) pb = x > 0.0LF ? (y < x ? 0u : 1u) : (y > -x ? 2u : 3u);
    else pb = x < 0.0LF ? (-y < -x ? 4u : 5u) : (-y > x ? 6u : 7u);
    return int(tb * 8u + pb);
}

#endif
