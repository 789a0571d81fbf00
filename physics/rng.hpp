#pragma once
// PCG32 (XSH-RR), the random generator of every CPU transport.
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa {

struct Pcg32 {
    uint64_t state = 0x853c49e6748fea9bULL;
    uint64_t inc = 0xda3e39cb94b95bdbULL;

    VEXA_HD uint32_t next_u32() {
        const uint64_t old = state;
        state = old * 6364136223846793005ULL + inc;
        const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
        const uint32_t rot = static_cast<uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    }

    // Output converted to float (round to nearest) times 2^-32: may return exactly 1.0.
    VEXA_HD float next_float() { return static_cast<float>(next_u32()) * 2.3283064365386963e-10f; }

    // Uniform in [0, 1).
    VEXA_HD float next_float01() {
        const float u = next_float();
        return u < 0.99999994f ? u : 0.99999994f;
    }
};

// The published seeding routine: state = 0, inc = (sequence << 1) | 1, step, state += seed, step.
VEXA_HD inline Pcg32 pcg32_seed(uint64_t initial_state, uint64_t sequence) {
    Pcg32 r;
    r.state = 0u;
    r.inc = (sequence << 1u) | 1u;
    r.next_u32();
    r.state += initial_state;
    r.next_u32();
    return r;
}

}  // namespace vexa
