/*
 * Ranks instances by the Morton code of their centres. A first pass finds the box of the finite
 * centres, a second turns each centre into a 63-bit key, and a sort of the indices by key gives
 * the order.
 */
#include "vulkan/vulkan_instance_order.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vexa::vulkan {

namespace {

// The 21 low bits of v spread to every third bit.
uint64_t spread_bits(uint64_t v) {
    // For v = 3 the two set bits stay together until the last step, which moves bit 1 to bit 3 and
    // gives 9.
    v &= 0x1fffff;
    v = (v | (v << 32)) & 0x1f00000000ffffull;
    v = (v | (v << 16)) & 0x1f0000ff0000ffull;
    v = (v | (v << 8)) & 0x100f00f00f00f00full;
    v = (v | (v << 4)) & 0x10c30c30c30c30c3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

bool finite(const Vec3f& c) { return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z); }

}  // namespace

std::vector<uint32_t> coherent_instance_order(const std::vector<Vec3f>& centres) {
    const size_t n = centres.size();
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const Vec3f& c : centres) {
        if (!finite(c)) continue;
        const double v[3] = {c.x, c.y, c.z};
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
    }
    // A finite centre's key uses 63 bits, so all ones stays above it.
    std::vector<uint64_t> key(n, ~uint64_t{0});
    constexpr double kCells = 2097151.0;  // 2^21 - 1
    for (size_t i = 0; i < n; ++i) {
        if (!finite(centres[i])) continue;
        const double v[3] = {centres[i].x, centres[i].y, centres[i].z};
        uint64_t q[3];
        for (int k = 0; k < 3; ++k) {
            const double span = hi[k] - lo[k];
            // An axis without extent gives 0 instead of 0/0. With lo 0, hi 10 and v 5 the cell is
            // 1048575.
            q[k] = span > 0.0 ? static_cast<uint64_t>(std::clamp((v[k] - lo[k]) / span, 0.0, 1.0) * kCells) : 0;
        }
        key[i] = spread_bits(q[0]) | (spread_bits(q[1]) << 1) | (spread_bits(q[2]) << 2);
    }
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&key](uint32_t a, uint32_t b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
    return order;
}

}  // namespace vexa::vulkan
