// PCG32 (XSH-RR) with the seeding of physics/rng.hpp. Devices here need not offer 64-bit integers, so the
// 64-bit state is a uvec2 (x = low word, y = high word) with exact 64-bit wrap-around arithmetic.
#ifndef VEXA_RNG_GLSL
#define VEXA_RNG_GLSL

struct Pcg32 {
    uvec2 state;
    uvec2 inc;
};

uvec2 add64(uvec2 a, uvec2 b) {
    uint carry;
    const uint lo = uaddCarry(a.x, b.x, carry);
    return uvec2(lo, a.y + b.y + carry);
}

// Low 64 bits of the product.
uvec2 mul64(uvec2 a, uvec2 b) {
    uint hi, lo;
    umulExtended(a.x, b.x, hi, lo);
    return uvec2(lo, hi + a.x * b.y + a.y * b.x);
}

uvec2 shr64(uvec2 a, uint n) {
    if (n == 0u) return a;
    if (n >= 32u) return uvec2(a.y >> (n - 32u), 0u);
    return uvec2((a.x >> n) | (a.y << (32u - n)), a.y >> n);
}

uvec2 shl64(uvec2 a, uint n) {
    if (n == 0u) return a;
    if (n >= 32u) return uvec2(0u, a.x << (n - 32u));
    return uvec2(a.x << n, (a.y << n) | (a.x >> (32u - n)));
}

const uvec2 kPcgMultiplier = uvec2(0x4c957f2du, 0x5851f42du);  // 6364136223846793005

uint next_u32(inout Pcg32 r) {
    const uvec2 old = r.state;
    r.state = add64(mul64(old, kPcgMultiplier), r.inc);
    const uint xorshifted = shr64(shr64(old, 18u) ^ old, 27u).x;
    const uint rot = old.y >> 27u;
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// Output converted to float (round to nearest) times 2^-32: may return exactly 1.0.
float next_float(inout Pcg32 r) { return float(next_u32(r)) * 2.3283064365386963e-10; }

// Uniform in [0, 1).
float next_float01(inout Pcg32 r) {
    const float u = next_float(r);
    return u < 0.99999994 ? u : 0.99999994;
}

// The published seeding routine: state = 0, inc = (sequence << 1) | 1, step, state += seed, step.
Pcg32 pcg32_seed(uvec2 initial_state, uvec2 sequence) {
    Pcg32 r;
    r.state = uvec2(0u);
    r.inc = shl64(sequence, 1u) | uvec2(1u, 0u);
    next_u32(r);
    r.state = add64(r.state, initial_state);
    next_u32(r);
    return r;
}

// splitmix64 finaliser.
uvec2 mix64(uvec2 z) {
    z = add64(z, uvec2(0x7f4a7c15u, 0x9e3779b9u));
    z = mul64(z ^ shr64(z, 30u), uvec2(0x1ce4e5b9u, 0xbf58476du));
    z = mul64(z ^ shr64(z, 27u), uvec2(0x133111ebu, 0x94d049bbu));
    return z ^ shr64(z, 31u);
}

// Transport salts of physics/rng.hpp.
const uvec2 kRngSaltBackwardImage = uvec2(0u, 1u);  // 1 << 32

// The random stream of one work item in one pass (see physics/rng.hpp).
Pcg32 pcg32_stream(uvec2 item, uvec2 pass, uvec2 salt) {
    const uvec2 key = mix64(item ^ mix64(pass ^ mix64(salt)));
    return pcg32_seed(key, mix64(key ^ uvec2(0x4f6cdd1du, 0x2545f491u)));
}

#endif
