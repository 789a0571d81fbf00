// Explicit vector data movement of the packet path loop for its instruction-set builds: packing the lanes that
// hit to the front of the surface lanes, and gathering packet rays from the path records. Included by
// backward_path_loop.hpp after the build's target pragma (each copy built for its own instruction set, its
// names internal); the baseline build (and any non-x86 one) gets only the switches, off, and keeps its scalar
// loops. Data movement only: the one product and sum a lane makes (the hit's position) are the scalar code's,
// in its order and without contraction.
#ifndef VEXA_LANE_COMPRESS_HPP
#define VEXA_LANE_COMPRESS_HPP

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#if (defined(__x86_64__) || defined(_M_X64)) && defined(VEXA_PATH_LOOP_AVX512)
#define VEXA_LANE_COMPRESS_512 1
#elif (defined(__x86_64__) || defined(_M_X64)) && defined(VEXA_PATH_LOOP_AVX2)
#define VEXA_LANE_COMPRESS_256 1
#endif

namespace vexa::embree {

namespace {

// Whether LanePack<W> and gather_packet_rays<W> exist in this build.
#if defined(VEXA_LANE_COMPRESS_512) || defined(VEXA_LANE_COMPRESS_256)
template <int W>
constexpr bool kLaneVectors = W == 8 || W == 16;
#else
template <int W>
constexpr bool kLaneVectors = false;
#endif

template <int W, int32_t kStride>
void gather_packet_rays(const float* base, const int32_t* rows, int32_t m, float* const (&out)[6]);

// Packs the lanes k < m of a packet whose flag is set into destination lanes j, j + 1, ... in lane order.
// It may write destination lanes up to j + W - 1 (past the packed ones): the caller leaves that room.
template <int W>
struct LanePack;

#if defined(VEXA_LANE_COMPRESS_512)

// 512 bits: the packing permutation is the compressed lane numbers (one compression, then a one-micro-op
// permutation per field); a masked store writes only the packed lanes. (The zeroing and merging forms keep
// GCC 12 from warning about its intrinsics' undefined sources.)
template <>
struct LanePack<16> {
    __m512i perm;
    __mmask16 keep, head, store;
    int32_t j, n;

    LanePack(const int32_t* flag, int32_t m, int32_t j0) : j(j0) {
        const __m512i f = _mm512_loadu_si512(flag);
        head = static_cast<__mmask16>((1u << m) - 1u);
        keep = _mm512_mask_test_epi32_mask(head, f, f);
        n = __builtin_popcount(keep);
        store = static_cast<__mmask16>((1u << n) - 1u);
        perm = _mm512_maskz_compress_epi32(keep, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    int32_t count() const { return n; }
    void put(__m512 v, float* dst) const { _mm512_mask_storeu_ps(dst + j, store, _mm512_maskz_permutexvar_ps(store, perm, v)); }
    void operator()(const float* src, float* dst) const { put(_mm512_loadu_ps(src), dst); }
    void operator()(const int32_t* src, int32_t* dst) const {
        _mm512_mask_storeu_epi32(dst + j, store, _mm512_maskz_permutexvar_epi32(store, perm, _mm512_loadu_si512(src)));
    }
    // Lanes of src read only below m.
    void head_lanes(const int32_t* src, int32_t* dst) const {
        _mm512_mask_storeu_epi32(dst + j, store, _mm512_maskz_permutexvar_epi32(store, perm, _mm512_maskz_loadu_epi32(head, src)));
    }
    // o + d * t, lane by lane.
    void position(const float* o, const float* d, const float* t, float* dst) const {
        put(_mm512_add_ps(_mm512_loadu_ps(o), _mm512_mul_ps(_mm512_loadu_ps(d), _mm512_loadu_ps(t))), dst);
    }
};

template <>
struct LanePack<8> {
    __m256i perm;
    __mmask8 keep, head, store;
    int32_t j, n;

    LanePack(const int32_t* flag, int32_t m, int32_t j0) : j(j0) {
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flag));
        head = static_cast<__mmask8>((1u << m) - 1u);
        keep = _mm256_mask_test_epi32_mask(head, f, f);
        n = __builtin_popcount(keep);
        store = static_cast<__mmask8>((1u << n) - 1u);
        perm = _mm256_maskz_compress_epi32(keep, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    int32_t count() const { return n; }
    void put(__m256 v, float* dst) const { _mm256_mask_storeu_ps(dst + j, store, _mm256_permutexvar_ps(perm, v)); }
    void operator()(const float* src, float* dst) const { put(_mm256_loadu_ps(src), dst); }
    void operator()(const int32_t* src, int32_t* dst) const {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        _mm256_mask_storeu_epi32(dst + j, store, _mm256_permutexvar_epi32(perm, v));
    }
    void head_lanes(const int32_t* src, int32_t* dst) const {
        _mm256_mask_storeu_epi32(dst + j, store, _mm256_permutexvar_epi32(perm, _mm256_maskz_loadu_epi32(head, src)));
    }
    void position(const float* o, const float* d, const float* t, float* dst) const {
        put(_mm256_add_ps(_mm256_loadu_ps(o), _mm256_mul_ps(_mm256_loadu_ps(d), _mm256_loadu_ps(t))), dst);
    }
};

// Lane k of out[f] (f < 6) from base[rows[k < m ? k : 0] * kStride + f]: a packet's rays gathered from records
// kStride floats apart, the lanes past m repeating lane 0.
template <int W, int32_t kStride>
void gather_packet_rays(const float* base, const int32_t* rows, int32_t m, float* const (&out)[6]) {
    if constexpr (W == 16) {
        const __mmask16 head = static_cast<__mmask16>((1u << m) - 1u);
        const __m512i row = _mm512_mask_loadu_epi32(_mm512_set1_epi32(rows[0]), head, rows);
        const __m512i at = _mm512_mullo_epi32(row, _mm512_set1_epi32(kStride));
        for (int f = 0; f < 6; ++f) _mm512_storeu_ps(out[f], _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, at, base + f, 4));
    } else {
        const __mmask8 head = static_cast<__mmask8>((1u << m) - 1u);
        const __m256i row = _mm256_mask_loadu_epi32(_mm256_set1_epi32(rows[0]), head, rows);
        const __m256i at = _mm256_mullo_epi32(row, _mm256_set1_epi32(kStride));
        for (int f = 0; f < 6; ++f) _mm256_storeu_ps(out[f], _mm256_i32gather_ps(base + f, at, 4));
    }
}

#elif defined(VEXA_LANE_COMPRESS_256)

// Entry b: the numbers of the set bits of b in order, one byte each (the packing permutation of mask b).
struct PackTable {
    uint64_t e[256];
    constexpr PackTable() : e{} {
        for (int b = 0; b < 256; ++b) {
            int n = 0;
            for (int k = 0; k < 8; ++k)
                if (b >> k & 1) e[b] |= uint64_t(k) << (8 * n++);
        }
    }
};
constexpr PackTable kPackTable{};

// 256 bits, in halves of eight lanes: each half's permutation from the table, stored whole (the lanes past
// the packed ones are scratch that the next half or packet overwrites or nobody reads).
template <int W>
struct LanePack {
    static constexpr int kHalves = W / 8;
    __m256i perm[kHalves], head[kHalves];
    int32_t at[kHalves];
    int32_t n;

    LanePack(const int32_t* flag, int32_t m, int32_t j) {
        const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        int32_t a = j;
        for (int h = 0; h < kHalves; ++h) {
            head[h] = _mm256_cmpgt_epi32(_mm256_set1_epi32(m - 8 * h), iota);
            const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flag + 8 * h));
            const __m256i miss = _mm256_cmpeq_epi32(f, _mm256_setzero_si256());
            const unsigned keep =
                static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(miss, head[h]))));
            perm[h] = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPackTable.e[keep])));
            at[h] = a;
            a += __builtin_popcount(keep);
        }
        n = a - j;
    }
    int32_t count() const { return n; }
    void put(int h, __m256 v, float* dst) const { _mm256_storeu_ps(dst + at[h], _mm256_permutevar8x32_ps(v, perm[h])); }
    void put(int h, __m256i v, int32_t* dst) const {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at[h]), _mm256_permutevar8x32_epi32(v, perm[h]));
    }
    void operator()(const float* src, float* dst) const {
        for (int h = 0; h < kHalves; ++h) put(h, _mm256_loadu_ps(src + 8 * h), dst);
    }
    void operator()(const int32_t* src, int32_t* dst) const {
        for (int h = 0; h < kHalves; ++h)
            put(h, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * h)), dst);
    }
    void head_lanes(const int32_t* src, int32_t* dst) const {
        for (int h = 0; h < kHalves; ++h) put(h, _mm256_maskload_epi32(src + 8 * h, head[h]), dst);
    }
    void position(const float* o, const float* d, const float* t, float* dst) const {
        for (int h = 0; h < kHalves; ++h) {
            const int i = 8 * h;
            const __m256 dt = _mm256_mul_ps(_mm256_loadu_ps(d + i), _mm256_loadu_ps(t + i));
            put(h, _mm256_add_ps(_mm256_loadu_ps(o + i), dt), dst);
        }
    }
};

// As the 512-bit form, in halves of eight lanes.
template <int W, int32_t kStride>
void gather_packet_rays(const float* base, const int32_t* rows, int32_t m, float* const (&out)[6]) {
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i first = _mm256_set1_epi32(rows[0]);
    for (int h = 0; h < W / 8; ++h) {
        const __m256i head = _mm256_cmpgt_epi32(_mm256_set1_epi32(m - 8 * h), iota);
        const __m256i row = _mm256_blendv_epi8(first, _mm256_maskload_epi32(rows + 8 * h, head), head);
        const __m256i at = _mm256_mullo_epi32(row, _mm256_set1_epi32(kStride));
        for (int f = 0; f < 6; ++f) _mm256_storeu_ps(out[f] + 8 * h, _mm256_i32gather_ps(base + f, at, 4));
    }
}

#endif

}  // namespace

}  // namespace vexa::embree

#endif
