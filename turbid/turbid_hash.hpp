#pragma once
// 64-bit FNV-1a over little-endian bytes, with the offset value every Turbid fingerprint and derived
// identifier starts from (not the textbook basis, so Turbid hashes never collide with plain FNV hashes).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexa::turbid {

inline constexpr uint64_t kTurbidFnvOffset = 0x14650fb0739d0383ull;
inline constexpr uint64_t kTurbidFnvPrime = 0x100000001b3ull;

inline uint64_t fnv1a_mix_bytes(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kTurbidFnvPrime;
    return h;
}

// Mixes a value's bytes least significant first, whatever the host byte order.
template <class T>
uint64_t fnv1a_mix_value(uint64_t h, T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
#endif
    return fnv1a_mix_bytes(h, b, sizeof(T));
}

inline uint64_t fnv1a_mix_u64(uint64_t h, uint64_t v) { return fnv1a_mix_value(h, v); }

}  // namespace vexa::turbid
