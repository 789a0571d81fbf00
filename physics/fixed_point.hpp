#pragma once
// 64-bit fixed-point tallies with 32 fraction bits, held as two 32-bit words (low word first), so that
// devices without 64-bit integer atomics add energies without loss: the low word is added atomically and
// a wrap-around carries into the high word.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa {

struct FixedPointWords {
    uint32_t low = 0;
    uint32_t high = 0;
};

// Words of a non-negative amount, truncated to 2^-32; NaN and amounts <= 0 give zero, amounts of 2^32 or
// more saturate.
VEXA_HD inline FixedPointWords fixed_point_words(float v) {
    FixedPointWords w;
    if (!(v > 0.0f)) return w;
    if (v >= 4294967296.0f) {
        w.low = w.high = 0xffffffffu;
        return w;
    }
    const float whole = floorf(v);
    const float fraction = (v - whole) * 4294967296.0f;  // exact: a power-of-two scale of an exact difference
    w.high = static_cast<uint32_t>(whole);
    w.low = fraction >= 4294967295.0f ? 0xffffffffu : static_cast<uint32_t>(fraction);
    return w;
}

// value = high + low x 2^-32.
VEXA_HD inline double fixed_point_value(uint32_t low, uint32_t high) {
    return static_cast<double>(high) + static_cast<double>(low) * 2.3283064365386963e-10;
}

}  // namespace vexa
