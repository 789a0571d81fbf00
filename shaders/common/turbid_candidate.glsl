// Turbid sampling candidates: the twin of turbid/turbid_candidate_generator.hpp with the lowbias32 hash of
// turbid/turbid_sampling_hash.hpp and the inside test of turbid/turbid_boundary_contains.hpp. Integer steps are
// the host's; float steps are `precise` and in the host's order, so no contraction changes a bit.
#ifndef VEXA_TURBID_CANDIDATE_GLSL
#define VEXA_TURBID_CANDIDATE_GLSL

uint lowbias32(uint x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Sobol direction numbers of dimensions 0, 1, 2, 3 and 5, 32 per row.
const uint kSobolDirections[160] = uint[160](
    0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u, 0x08000000u, 0x04000000u, 0x02000000u, 0x01000000u,
    0x00800000u, 0x00400000u, 0x00200000u, 0x00100000u, 0x00080000u, 0x00040000u, 0x00020000u, 0x00010000u,
    0x00008000u, 0x00004000u, 0x00002000u, 0x00001000u, 0x00000800u, 0x00000400u, 0x00000200u, 0x00000100u,
    0x00000080u, 0x00000040u, 0x00000020u, 0x00000010u, 0x00000008u, 0x00000004u, 0x00000002u, 0x00000001u,
    0x80000000u, 0xc0000000u, 0xa0000000u, 0xf0000000u, 0x88000000u, 0xcc000000u, 0xaa000000u, 0xff000000u,
    0x80800000u, 0xc0c00000u, 0xa0a00000u, 0xf0f00000u, 0x88880000u, 0xcccc0000u, 0xaaaa0000u, 0xffff0000u,
    0x80008000u, 0xc000c000u, 0xa000a000u, 0xf000f000u, 0x88008800u, 0xcc00cc00u, 0xaa00aa00u, 0xff00ff00u,
    0x80808080u, 0xc0c0c0c0u, 0xa0a0a0a0u, 0xf0f0f0f0u, 0x88888888u, 0xccccccccu, 0xaaaaaaaau, 0xffffffffu,
    0x80000000u, 0xc0000000u, 0x60000000u, 0x90000000u, 0xe8000000u, 0x5c000000u, 0x8e000000u, 0xc5000000u,
    0x68800000u, 0x9cc00000u, 0xee600000u, 0x55900000u, 0x80680000u, 0xc09c0000u, 0x60ee0000u, 0x90550000u,
    0xe8808000u, 0x5cc0c000u, 0x8e606000u, 0xc5909000u, 0x6868e800u, 0x9c9c5c00u, 0xeeee8e00u, 0x5555c500u,
    0x8000e880u, 0xc0005cc0u, 0x60008e60u, 0x9000c590u, 0xe8006868u, 0x5c009c9cu, 0x8e00eeeeu, 0xc5005555u,
    0x80000000u, 0xc0000000u, 0x20000000u, 0x50000000u, 0xf8000000u, 0x74000000u, 0xa2000000u, 0x93000000u,
    0xd8800000u, 0x25400000u, 0x59e00000u, 0xe6d00000u, 0x78080000u, 0xb40c0000u, 0x82020000u, 0xc3050000u,
    0x208f8000u, 0x51474000u, 0xfbea2000u, 0x75d93000u, 0xa0858800u, 0x914e5400u, 0xdbe79e00u, 0x25db6d00u,
    0x58800080u, 0xe54000c0u, 0x79e00020u, 0xb6d00050u, 0x800800f8u, 0xc00c0074u, 0x200200a2u, 0x50050093u,
    0x80000000u, 0x40000000u, 0x60000000u, 0x30000000u, 0xc8000000u, 0x24000000u, 0x56000000u, 0xfb000000u,
    0xe0800000u, 0x70400000u, 0xa8600000u, 0x14300000u, 0x9ec80000u, 0xdf240000u, 0xb6d60000u, 0x8bbb0000u,
    0x48008000u, 0x64004000u, 0x36006000u, 0xcb003000u, 0x2880c800u, 0x54402400u, 0xfe605600u, 0xef30fb00u,
    0x7e48e080u, 0xaf647040u, 0x1eb6a860u, 0x9f8b1430u, 0xd6c81ec8u, 0xbb249f24u, 0x80d6d6d6u, 0x40bbbbbbu
);

uint sobol_value(uint d, uint g) {
    const uint row = d < 4u ? d : 4u;
    uint x = 0u;
    for (uint k = 0u; g != 0u; ++k, g >>= 1)
        if ((g & 1u) != 0u) x ^= kSobolDirections[row * 32u + k];
    return x;
}

uint owen_scramble(uint x, uint key, uint d) {
    const uint p = d * 0x9e3779b9u;
    uint s = 0x378d82f5u, prefix = 0u, result = 0u;
    for (int b = 31; b >= 0; --b) {
        const uint h = lowbias32(s ^ p ^ prefix ^ key);
        s += 0x7a143595u;
        const uint o = ((x >> uint(b)) ^ h) & 1u;
        prefix = (prefix << 1) | o;
        result |= o << uint(b);
    }
    return result;
}

float to_unit(uint s) {
    precise float u = float(s) * 2.3283064365386963e-10 + 1.1641532182693481e-10;
    return u < 0.99999994 ? u : 0.99999994;
}

// (a b) >> shift of 32-bit a and b, truncated to 32 bits (shift 30 or 32).
uint mul_shift(uint a, uint b, uint shift) {
    uint hi, lo;
    umulExtended(a, b, hi, lo);
    return shift == 32u ? hi : ((hi << (32u - shift)) | (lo >> shift));
}

uint cordic_sin_q30(int z) {
    if (z == 0) return 0u;
    const int atans[10] = int[10](843314857, 497837829, 263043837, 133525159, 67021687, 33543516, 16775851,
                                  8388437, 4194283, 2097149);
    int x = 652032874, y = 0;
    for (int i = 0; i < 24; ++i) {
        const int a = i < 10 ? atans[i] : int(1u << uint(30 - i));
        const int xs = x >> i, ys = y >> i;
        if (z < 0) {
            z += a;
            x += ys;
            y -= xs;
        } else {
            z -= a;
            x -= ys;
            y += xs;
        }
    }
    return y < 0 ? 0u - uint(y) : uint(y);
}

uint de_wit_cdf_q32(uint type, uint a) {
    uint d = 0u;
    bool negative = false;
    if (type == 1u || type == 2u) {
        const uint c = a <= 0x80000000u ? a : 0u - a;
        const uint s = cordic_sin_q30(int(mul_shift(c, 3373259426u, 32u)));
        d = mul_shift(s, 1367130551u, 30u);
    } else {
        uint b;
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
        const uint arg = b + mul_shift(b, 2451551556u, 32u);
        const uint s = cordic_sin_q30(int(arg));
        d = mul_shift(s, 683565276u, 30u);
    }
    const bool add = type == 1u || (type == 3u && negative) || (type == 4u && !negative);
    if (add) {
        const uint r = a + d;
        return r < a ? 0xFFFFFFFFu : r;
    }
    return d > a ? 0u : a - d;
}

void quarter_turn_sin_cos(uint a, out float s, out float c) {
    const int z = int(mul_shift(a, 1686629713u, 32u));
    s = float(cordic_sin_q30(z)) * 9.31322574615478515625e-10;
    c = float(cordic_sin_q30(1686629713 - z)) * 9.31322574615478515625e-10;
}

vec3 sample_turbid_leaf_normal(uint type, uint n, uint key) {
    const uint g = n ^ (n >> 1);
    const uint e = owen_scramble(sobol_value(3u, g), key, 3u);
    precise float st, ct;
    if (type == 5u) {
        quarter_turn_sin_cos(e, st, ct);
    } else if (type >= 1u && type <= 4u) {
        uint lo = 0u, hi = 0xFFFFFFFFu;
        for (int step = 0; step < 32; ++step) {
            const uint mid = lo + ((hi - lo) >> 1);
            if (de_wit_cdf_q32(type, mid) < e)
                lo = mid + 1u;
            else
                hi = mid;
        }
        quarter_turn_sin_cos(lo, st, ct);
    } else {
        ct = to_unit(e);
        precise float ss = 1.0 - ct * ct;
        st = sqrt(ss);
    }
    const uint h = owen_scramble(sobol_value(5u, g), key, 5u);
    float sp, cp;
    quarter_turn_sin_cos(h << 2, sp, cp);
    const uint quadrant = h >> 30;
    float x = cp, y = sp;
    if (quadrant == 1u) {
        x = -sp;
        y = cp;
    } else if (quadrant == 2u) {
        x = -cp;
        y = -sp;
    } else if (quadrant == 3u) {
        x = sp;
        y = -cp;
    }
    precise vec3 normal = vec3(x * st, y * st, ct);
    return normal;
}

precise float dot_hd(vec3 a, vec3 b) {
    precise float r = a.x * b.x + a.y * b.y + a.z * b.z;
    return r;
}

precise vec3 cross_hd(vec3 a, vec3 b) {
    precise vec3 r = vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    return r;
}

float triangle_solid_angle(vec3 c0, vec3 c1, vec3 c2, vec3 p) {
    precise vec3 a = c0 - p, b = c1 - p, c = c2 - p;
    precise float det = dot_hd(a, cross_hd(b, c));
    precise float la = sqrt(dot_hd(a, a)), lb = sqrt(dot_hd(b, b)), lc = sqrt(dot_hd(c, c));
    precise float denom = la * lb * lc + dot_hd(a, b) * lc + dot_hd(a, c) * lb + dot_hd(b, c) * la;
    precise float angle = 2.0 * atan(det, denom);
    return angle;
}

#endif
