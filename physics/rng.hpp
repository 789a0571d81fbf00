#pragma once
// PCG32 (XSH-RR), the random generator of every CPU transport.
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa {

// The generator's step and output as free functions, so that loops over many streams side by side (one per
// lane) draw exactly what each stream's own next_u32 draws.
VEXA_HD inline uint64_t pcg32_advance(uint64_t state, uint64_t inc) { return state * 6364136223846793005ULL + inc; }

// The output of the draw made from state `old`.
VEXA_HD inline uint32_t pcg32_output(uint64_t old) {
    const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const uint32_t rot = static_cast<uint32_t>(old >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// An output converted to float (round to nearest) times 2^-32: may be exactly 1.0.
VEXA_HD inline float pcg32_unit_float(uint32_t u) { return static_cast<float>(u) * 2.3283064365386963e-10f; }

struct Pcg32 {
    uint64_t state = 0x853c49e6748fea9bULL;
    uint64_t inc = 0xda3e39cb94b95bdbULL;

    VEXA_HD uint32_t next_u32() {
        const uint64_t old = state;
        state = pcg32_advance(old, inc);
        return pcg32_output(old);
    }

    // Output converted to float (round to nearest) times 2^-32: may return exactly 1.0.
    VEXA_HD float next_float() { return pcg32_unit_float(next_u32()); }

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

// splitmix64 finaliser: a bijective 64-bit mix whose outputs for consecutive inputs look independent.
VEXA_HD inline uint64_t mix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30u)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27u)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31u);
}

// The random stream of one work item (pixel, photon, primitive, sample) in one pass. State and stream are
// mixed from both inputs, so streams of neighbouring items and passes are not correlated, and the stream
// depends only on (item, pass), never on the thread that draws it. `salt` keeps transports apart.
VEXA_HD inline Pcg32 pcg32_stream(uint64_t item, uint64_t pass, uint64_t salt = 0u) {
    const uint64_t key = mix64(item ^ mix64(pass ^ mix64(salt)));
    return pcg32_seed(key, mix64(key ^ 0x2545f4914f6cdd1dULL));
}

// Salts of the transports (the same values in the shader and CUDA twins). A transport made of several runs
// over the same items adds the run's index to its salt (the BRF adds the direction index).
constexpr uint64_t kRngSaltBackwardImage = 1ull << 32;
constexpr uint64_t kRngSaltForwardPhotons = 2ull << 32;
constexpr uint64_t kRngSaltFluxPhotons = 3ull << 32;
constexpr uint64_t kRngSaltBrf = 4ull << 32;

}  // namespace vexa
