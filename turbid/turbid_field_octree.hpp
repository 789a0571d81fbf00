#pragma once
// Cell addressing of a TurbidField, shared by the field build, the host point lookup and the CPU transport's
// collision lookup (device-ready: no exceptions, no allocation).
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa::turbid {

constexpr uint32_t kTurbidFieldMaxDepth = 10;
constexpr uint32_t kTurbidFieldBins = 32;  // 4 theta x 8 phi
constexpr uint32_t kTurbidFieldNoParent = 0xFFFFFFFFu;
// Byte charges of the hard field budget.
constexpr uint64_t kTurbidFieldCellBytes = 1576;
constexpr uint64_t kTurbidFieldOwnerBytes = 24;
constexpr uint64_t kTurbidFieldBoundsBytes = 24;
constexpr uint64_t kTurbidFieldOffsetBytes = 8;

struct TurbidFieldBin {
    double weight = 0.0;
    double source = 0.0;
    double direct = 0.0;
    double diffuse = 0.0;
    double source_second_moment = 0.0;
    uint64_t sample_count = 0;
};

struct TurbidFieldCell {
    uint64_t cell_key = 0;
    uint64_t morton_code = 0;
    uint32_t parent_index = kTurbidFieldNoParent;
    uint32_t owner_index = 0;
    uint32_t depth = 0;
    uint32_t sample_count = 0;
    uint8_t leaf = 1;
    // Index of the child in each octant (kTurbidFieldNoParent when empty): lookups descend instead of scanning.
    uint32_t children[8] = {kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent,
                            kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent};
    TurbidFieldBin bins[kTurbidFieldBins];
};

struct TurbidFieldBounds {
    float min[3] = {0, 0, 0};
    float max[3] = {0, 0, 0};
};

VEXA_HD inline uint64_t turbid_field_cell_key(uint64_t morton_code, uint32_t depth) {
    return depth == 0 ? 0 : (static_cast<uint64_t>(depth) | (morton_code << (36 - 3 * depth)));
}

// Octant path of `p` inside the bounds down to `depth` (3 bits per level, first level most significant;
// octant = x + 2y + 4z). Coordinates outside the bounds clamp to the edge cells.
VEXA_HD inline uint64_t turbid_field_morton_code(const float p[3], const TurbidFieldBounds& b, uint32_t depth) {
    uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
        const float num = p[a] - b.min[a];
        const float den = b.max[a] - b.min[a];
        double t = den > 0.0f ? static_cast<double>(num) / static_cast<double>(den) : 0.0;
        const double below_one = 0.99999999999999989;  // largest double below 1
        if (!(t < below_one)) t = t != t ? 0.0 : below_one;
        if (t < 0.0) t = 0.0;
        q[a] = static_cast<uint32_t>(t * 1024.0);
    }
    uint64_t code = 0;
    for (uint32_t i = 0; i < depth; ++i) {
        const uint32_t s = 9 - i;
        code = (code << 3) | (((q[2] >> s) & 1u) << 2) | (((q[1] >> s) & 1u) << 1) | ((q[0] >> s) & 1u);
    }
    return code;
}

// Orientation bin of a leaf normal over the upper hemisphere (theta_bin x 8 + phi_bin); -1 for a zero (or
// non-finite length) normal, which callers turn into their error.
VEXA_HD inline int32_t turbid_field_orientation_bin_hd(const float n[3]) {
    double x = n[0], y = n[1], z = n[2];
    if (z < 0.0) {
        x = -x;
        y = -y;
        z = -z;
    }
    const double len = sqrt(x * x + y * y + z * z);
    if (!(len > 0.0)) return -1;
    double c = z / len;
    c = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
    const double pi = 3.14159265358979323846;
    const double theta = acos(c);
    double phi = atan2(y, x);
    if (phi < 0.0) phi += 2.0 * pi;
    uint32_t tb = static_cast<uint32_t>(theta / (pi / 2.0) * 4.0);
    uint32_t pb = static_cast<uint32_t>(phi / (2.0 * pi) * 8.0);
    if (tb > 3) tb = 3;
    if (pb > 7) pb = 7;
    return static_cast<int32_t>(tb * 8 + pb);
}

// Centre direction of an orientation bin.
VEXA_HD inline void turbid_field_bin_centre(uint32_t bin, double out[3]) {
    const double pi = 3.14159265358979323846;
    const double th = (static_cast<double>(bin >> 3) + 0.5) * pi / 8.0;
    const double ph = (static_cast<double>(bin & 7u) + 0.5) * pi / 4.0;
    out[0] = sin(th) * cos(ph);
    out[1] = sin(th) * sin(ph);
    out[2] = cos(th);
}

// Index of the deepest cell of an owner's cells [first, end) whose path matches the point. An owner holds one
// cell per path, and the matching cells form the chain from its root, so the descent finds the same cell as a
// scan of every cell would.
VEXA_HD inline uint32_t turbid_field_deepest_cell(const TurbidFieldCell* cells, uint64_t first, uint64_t end,
                                                  const float p[3], const TurbidFieldBounds& b) {
    uint64_t c = first;
    while (cells[c].depth < kTurbidFieldMaxDepth) {
        const uint32_t next = cells[c].children[turbid_field_morton_code(p, b, cells[c].depth + 1) & 7u];
        if (next == kTurbidFieldNoParent || next <= c || next >= end) break;
        c = next;
    }
    return static_cast<uint32_t>(c);
}

}  // namespace vexa::turbid
