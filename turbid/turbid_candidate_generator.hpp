#pragma once
// The candidate of index n in an owner's stream: a point of the Owen-scrambled Sobol sequence (Gray-code
// order) inside the owner's box, kept when the closed boundary contains it, with a leaf normal drawn from the
// owner's leaf-angle distribution through a fixed-point inverse distribution function. Integer arithmetic up
// to the last floating-point steps, so a candidate is the same on every thread and every device.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "turbid/turbid_boundary_contains.hpp"
#include "turbid/turbid_containment_query.hpp"
#include "turbid/turbid_sampling_hash.hpp"

namespace vexa::turbid {

// Sobol direction numbers (Joe and Kuo) of dimensions 0, 1, 2, 3 and 5, rows in that order.
struct SobolDirectionTable {
    uint32_t v[5][32];
};

constexpr SobolDirectionTable make_sobol_directions() {
    SobolDirectionTable t{};
    for (int k = 0; k < 32; ++k) t.v[0][k] = 1u << (31 - k);
    t.v[1][0] = 1u << 31;
    for (int k = 1; k < 32; ++k) t.v[1][k] = t.v[1][k - 1] ^ (t.v[1][k - 1] >> 1);
    t.v[2][0] = 1u << 31;
    t.v[2][1] = 3u << 30;
    for (int k = 2; k < 32; ++k) t.v[2][k] = t.v[2][k - 2] ^ (t.v[2][k - 2] >> 2) ^ t.v[2][k - 1];
    t.v[3][0] = 1u << 31;
    t.v[3][1] = 3u << 30;
    t.v[3][2] = 1u << 29;
    for (int k = 3; k < 32; ++k) t.v[3][k] = t.v[3][k - 3] ^ (t.v[3][k - 3] >> 3) ^ t.v[3][k - 2];
    t.v[4][0] = 1u << 31;
    t.v[4][1] = 1u << 30;
    t.v[4][2] = 3u << 29;
    t.v[4][3] = 3u << 28;
    for (int k = 4; k < 32; ++k) t.v[4][k] = t.v[4][k - 4] ^ (t.v[4][k - 4] >> 4) ^ t.v[4][k - 3];
    return t;
}

inline constexpr SobolDirectionTable kSobolDirections = make_sobol_directions();
#if defined(__CUDACC__)
// Device code cannot index a host constexpr table at run time: its copy in the constant bank.
static __constant__ SobolDirectionTable kSobolDirectionsDevice = make_sobol_directions();
#endif

// Sobol value of dimension d (0, 1, 2, 3 or 5) at Gray code g.
VEXA_HD inline uint32_t sobol_value(uint32_t d, uint32_t g) {
    const uint32_t row = d < 4 ? d : 4;
    uint32_t x = 0;
    for (int k = 0; g != 0; ++k, g >>= 1)
#if defined(__CUDA_ARCH__)
        if (g & 1u) x ^= kSobolDirectionsDevice.v[row][k];
#else
        if (g & 1u) x ^= kSobolDirections.v[row][k];
#endif
    return x;
}

// Owen's nested uniform scrambling with hashed flips, bit by bit from the top.
VEXA_HD inline uint32_t owen_scramble(uint32_t x, uint32_t key, uint32_t d) {
    const uint32_t p = d * 0x9e3779b9u;
    uint32_t s = 0x378d82f5u, prefix = 0, out = 0;
    for (int b = 31; b >= 0; --b) {
        const uint32_t h = lowbias32(s ^ p ^ prefix ^ key);
        s += 0x7a143595u;
        const uint32_t o = ((x >> b) ^ h) & 1u;
        prefix = (prefix << 1) | o;
        out |= o << b;
    }
    return out;
}

// (0, 1): float(s) 2^-32 + 2^-33, at most the largest float below 1.
VEXA_HD inline float to_unit(uint32_t s) {
    const float u = static_cast<float>(s) * 2.3283064365386963e-10f + 1.1641532182693481e-10f;
    return u < 0.99999994f ? u : 0.99999994f;
}

// |sin z| in Q30 for an angle z in Q30 radians: 24 CORDIC rotations in 32-bit integers.
VEXA_HD inline uint32_t cordic_sin_q30(int32_t z) {
    if (z == 0) return 0;
    const int32_t atans[10] = {843314857, 497837829, 263043837, 133525159, 67021687,
                               33543516,  16775851,  8388437,   4194283,   2097149};
    int32_t x = 652032874, y = 0;
    for (int i = 0; i < 24; ++i) {
        const int32_t a = i < 10 ? atans[i] : static_cast<int32_t>(1u << (30 - i));
        const int32_t xs = x >> i, ys = y >> i;
        if (z < 0) {
            z = static_cast<int32_t>(static_cast<uint32_t>(z) + static_cast<uint32_t>(a));
            x = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(ys));
            y = static_cast<int32_t>(static_cast<uint32_t>(y) - static_cast<uint32_t>(xs));
        } else {
            z = static_cast<int32_t>(static_cast<uint32_t>(z) - static_cast<uint32_t>(a));
            x = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(ys));
            y = static_cast<int32_t>(static_cast<uint32_t>(y) + static_cast<uint32_t>(xs));
        }
    }
    return y < 0 ? 0u - static_cast<uint32_t>(y) : static_cast<uint32_t>(y);
}

// Distribution function of de Wit's inclination density (types 1 planophile to 4 extremophile) at the
// inclination a (theta = a (pi/2) / 2^32), with 2^32 standing for 1, saturating.
VEXA_HD inline uint32_t de_wit_cdf_q32(uint32_t type, uint32_t a) {
    uint32_t d = 0;
    bool negative = false;
    if (type == 1 || type == 2) {
        const uint32_t c = a <= 0x80000000u ? a : 0u - a;
        const uint32_t s = cordic_sin_q30(static_cast<int32_t>((static_cast<uint64_t>(c) * 3373259426ull) >> 32));
        d = static_cast<uint32_t>((static_cast<uint64_t>(s) * 1367130551ull) >> 30);
    } else {
        uint32_t b;
        if (a <= 0x40000000u) {
            b = a;
        } else if (a <= 0x80000000u) {
            b = 0x80000000u - a;
        } else if (a <= 0xC0000000u) {
            b = a - 0x80000000u;
            negative = true;
        } else {
            b = 0u - a;
            negative = true;
        }
        const uint32_t arg = b + static_cast<uint32_t>((static_cast<uint64_t>(b) * 2451551556ull) >> 32);
        const uint32_t s = cordic_sin_q30(static_cast<int32_t>(arg));
        d = static_cast<uint32_t>((static_cast<uint64_t>(s) * 683565276ull) >> 30);
    }
    const bool add = type == 1 || (type == 3 && negative) || (type == 4 && !negative);
    if (add) {
        const uint32_t r = a + d;
        return r < a ? 0xFFFFFFFFu : r;
    }
    return d > a ? 0u : a - d;
}

// sin and cos of the angle a (pi/2) / 2^32 through the integer CORDIC, so that every device gets the same bits
// (library sines differ in the last place between hosts and devices).
VEXA_HD inline void quarter_turn_sin_cos(uint32_t a, float* s, float* c) {
    const int32_t z = static_cast<int32_t>((static_cast<uint64_t>(a) * 1686629713ull) >> 32);
    *s = static_cast<float>(cordic_sin_q30(z)) * 9.31322574615478515625e-10f;
    *c = static_cast<float>(cordic_sin_q30(1686629713 - z)) * 9.31322574615478515625e-10f;
}

VEXA_HD inline Vec3f sample_turbid_leaf_normal(uint32_t type, uint32_t n, uint32_t key) {
    const uint32_t g = n ^ (n >> 1);
    const uint32_t e = owen_scramble(sobol_value(3, g), key, 3);
    float st, ct;
    if (type == 5) {
        quarter_turn_sin_cos(e, &st, &ct);
    } else if (type >= 1 && type <= 4) {
        uint32_t lo = 0, hi = 0xFFFFFFFFu;
        for (int step = 0; step < 32; ++step) {
            const uint32_t mid = lo + ((hi - lo) >> 1);
            if (de_wit_cdf_q32(type, mid) < e)
                lo = mid + 1;
            else
                hi = mid;
        }
        quarter_turn_sin_cos(lo, &st, &ct);
    } else {
        ct = to_unit(e);
        const float ss = 1.0f - ct * ct;
        st = sqrtf(ss);
    }
    // phi = h 2 pi / 2^32: the top two bits pick the quadrant, the rest is the angle within it.
    const uint32_t h = owen_scramble(sobol_value(5, g), key, 5);
    float sp, cp;
    quarter_turn_sin_cos(h << 2, &sp, &cp);
    const uint32_t quadrant = h >> 30;
    float x = cp, y = sp;
    if (quadrant == 1) {
        x = -sp;
        y = cp;
    } else if (quadrant == 2) {
        x = -cp;
        y = -sp;
    } else if (quadrant == 3) {
        x = sp;
        y = -cp;
    }
    return Vec3f{x * st, y * st, ct};
}

struct TurbidCandidateOwnerView {
    const float* world_corners;  // 12 floats per triangle
    uint64_t triangle_count;
    float bounds_min[3];
    float bounds_max[3];
    uint32_t leaf_angle_distribution;
    int32_t closed_orientation;
    uint32_t stream_key;
    // The owner's containment record (placement and mesh grid) when the sampler was given one, else null.
    const uint32_t* containment;
};

// Fills position, normal, index and status (1 inside, 0 outside) of candidate n; `inside(p)` is the owner's
// inside test.
template <class Inside>
VEXA_HD inline void generate_turbid_candidate_by(const TurbidCandidateOwnerView& o, uint32_t n, float position[3],
                                                 float normal[3], uint32_t* candidate_index, uint32_t* status,
                                                 const Inside& inside) {
    const uint32_t g = n ^ (n >> 1);
    for (uint32_t d = 0; d < 3; ++d) {
        const float u = to_unit(owen_scramble(sobol_value(d, g), o.stream_key, d));
        position[d] = u * (o.bounds_max[d] - o.bounds_min[d]) + o.bounds_min[d];
    }
    normal[0] = 0.0f;
    normal[1] = 0.0f;
    normal[2] = 1.0f;
    *candidate_index = n;
    *status = 0;
    const Vec3f p{position[0], position[1], position[2]};
    if (inside(p)) {
        const Vec3f nn = sample_turbid_leaf_normal(o.leaf_angle_distribution, n, o.stream_key);
        normal[0] = nn.x;
        normal[1] = nn.y;
        normal[2] = nn.z;
        *status = 1;
    }
}

struct TurbidCornersInside {
    const TurbidCandidateOwnerView* o;
    VEXA_HD bool operator()(Vec3f p) const {
        if (o->containment) {
            const float w[3] = {p.x, p.y, p.z};
            const int known = turbid_placed_grid_query(o->containment, w);
            if (known >= 0) return known == 1;
        }
        return turbid_boundary_contains(o->world_corners, o->triangle_count, o->closed_orientation, p);
    }
};

// The candidate with the inside test of a device sampler: the containment record where it can tell, else the
// full test over the owner's world corners.
VEXA_HD inline void generate_turbid_candidate(const TurbidCandidateOwnerView& o, uint32_t n, float position[3],
                                              float normal[3], uint32_t* candidate_index, uint32_t* status) {
    generate_turbid_candidate_by(o, n, position, normal, candidate_index, status, TurbidCornersInside{&o});
}

}  // namespace vexa::turbid
