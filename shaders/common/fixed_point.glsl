// 64-bit fixed-point tallies of physics/fixed_point.hpp: two 32-bit words, low first, 32 fraction bits.
#ifndef VEXA_FIXED_POINT_GLSL
#define VEXA_FIXED_POINT_GLSL

// x: low word, y: high word.
uvec2 fixed_point_words(float v) {
    if (!(v > 0.0)) return uvec2(0u);
    if (v >= 4294967296.0) return uvec2(0xffffffffu);
    const float whole = floor(v);
    const float fraction = (v - whole) * 4294967296.0;
    return uvec2(fraction >= 4294967295.0 ? 0xffffffffu : uint(fraction), uint(whole));
}

// Adds amount v into element i of the uint array `words` (2 words per element): the low word atomically,
// and when that add wrapped around, the carry with the high word. A tally that outgrows 2^32 saturates at
// all ones in both words (every later add wraps again and saturates it again), which the host refuses.
#define VEXA_FIXED_ADD(words, i, v)                                             \
    {                                                                           \
        const uvec2 fx_ = fixed_point_words(v);                                 \
        const uint at_ = 2u * uint(i);                                          \
        uint carry_ = 0u;                                                       \
        if (fx_.x != 0u) {                                                      \
            const uint old_ = atomicAdd(words[at_], fx_.x);                     \
            carry_ = old_ + fx_.x < old_ ? 1u : 0u;                             \
        }                                                                       \
        const uint hi_ = fx_.y + carry_;                                        \
        if (hi_ < fx_.y || (hi_ != 0u && atomicAdd(words[at_ + 1u], hi_) + hi_ < hi_)) { \
            atomicOr(words[at_ + 1u], 0xffffffffu);                             \
            atomicOr(words[at_], 0xffffffffu);                                  \
        }                                                                       \
    }

#endif
