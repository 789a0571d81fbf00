// Hardware gathers of the packet tracer's hit decoding: each lane's instance decode row and the vertex normals
// of the triangle it hit, fetched lanes side by side. Included by the path loop after its instruction-set
// pragma; everything here is internal to the including unit, so the AVX2 and AVX-512 copies never mix.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "cpu/embree_scene_manager.hpp"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(VEXA_PATH_LOOP_AVX2) || defined(VEXA_PATH_LOOP_AVX512))
#define VEXA_LANE_GATHERS 1
#endif

namespace vexa::embree {

namespace {

#ifdef VEXA_LANE_GATHERS

// Where a row's fields sit, in 4-byte elements from the row's start.
constexpr int kRowElems = static_cast<int>(sizeof(InstanceDecodeRow) / 4);
constexpr int kRowShift = 4;
static_assert(kRowElems == 1 << kRowShift, "a decode row is 16 elements");
constexpr int kRowMaterial = static_cast<int>(offsetof(InstanceDecodeRow, material_id) / 4);
constexpr int kRowShadingTriangles = static_cast<int>(offsetof(InstanceDecodeRow, shading_triangles) / 4);
constexpr int kRowNormalsAt = static_cast<int>(offsetof(InstanceDecodeRow, triangle_normals_at) / 4);

// What the gathers read: the decode rows and the scene's vertex normals as 4-byte elements. Null when
// 32-bit element indices cannot reach every row or normal (decoding then stays lane by lane).
struct DecodeGatherBase {
    const float* rows = nullptr;
    const float* normals = nullptr;
};

inline DecodeGatherBase decode_gather_base(const EmbreeSceneManager& scene) {
    static constexpr float kNoNormals[1] = {};
    const auto& rows = scene.instance_decode_rows();
    const auto& normals = scene.triangle_normals();
    DecodeGatherBase b;
    if (rows.size() > (size_t{INT32_MAX} >> kRowShift) || normals.size() > size_t{INT32_MAX}) return b;
    b.rows = reinterpret_cast<const float*>(rows.data());
    b.normals = normals.empty() ? kNoNormals : normals.data();
    return b;
}

// Lanes 0 .. 7 of the arrays given: the 9 cofactors and the material of row at[k] into cf[i][k] and
// material[k], the 9 vertex-normal floats of triangle prim[k] into nv[i][k] where the lane hit a triangle
// with shading normals (zeros elsewhere), and shading[k] (0 or 1) telling which.
inline void gather_decode_8(const DecodeGatherBase& b, const uint32_t* at, const int32_t* hit, const uint32_t* prim,
                            float* cf, float* nv, int stride, int32_t* shading, int32_t* material) {
    const __m256i ri = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), kRowShift);
    for (int i = 0; i < 9; ++i) _mm256_storeu_ps(cf + i * stride, _mm256_i32gather_ps(b.rows + i, ri, 4));
    const int* rows = reinterpret_cast<const int*>(b.rows);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(material), _mm256_i32gather_epi32(rows + kRowMaterial, ri, 4));
    const __m256i st = _mm256_i32gather_epi32(rows + kRowShadingTriangles, ri, 4);
    const __m256i base = _mm256_i32gather_epi32(rows + kRowNormalsAt, ri, 4);
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prim));
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hit));
    // prim < shading_triangles, unsigned: both offset by 2^31, then compared signed.
    const __m256i sign = _mm256_set1_epi32(INT32_MIN);
    const __m256i below = _mm256_cmpgt_epi32(_mm256_xor_si256(st, sign), _mm256_xor_si256(p, sign));
    const __m256i on = _mm256_andnot_si256(_mm256_cmpeq_epi32(h, _mm256_setzero_si256()), below);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(shading), _mm256_srli_epi32(on, 31));
    // Lanes off read nothing: their indices may run past the array.
    const __m256i ni = _mm256_add_epi32(base, _mm256_add_epi32(_mm256_slli_epi32(p, 3), p));
    const __m256 mask = _mm256_castsi256_ps(on);
    for (int i = 0; i < 9; ++i)
        _mm256_storeu_ps(nv + i * stride, _mm256_mask_i32gather_ps(_mm256_setzero_ps(), b.normals + i, ni, mask, 4));
}

#ifdef VEXA_PATH_LOOP_AVX512
// gather_decode_8 for lanes 0 .. 15 with 512-bit gathers. Only the forms with all lanes' results
// defined (masked, zeros elsewhere): GCC warns on the others' undefined start values.
inline void gather_decode_16(const DecodeGatherBase& b, const uint32_t* at, const int32_t* hit, const uint32_t* prim,
                             float* cf, float* nv, int stride, int32_t* shading, int32_t* material) {
    const __mmask16 all = 0xffff;
    const __m512 zero = _mm512_setzero_ps();
    const __m512i izero = _mm512_setzero_si512();
    const __m512i ri = _mm512_maskz_slli_epi32(all, _mm512_loadu_si512(at), kRowShift);
    for (int i = 0; i < 9; ++i)
        _mm512_storeu_ps(cf + i * stride, _mm512_mask_i32gather_ps(zero, all, ri, b.rows + i, 4));
    const int* rows = reinterpret_cast<const int*>(b.rows);
    _mm512_storeu_si512(material, _mm512_mask_i32gather_epi32(izero, all, ri, rows + kRowMaterial, 4));
    const __m512i st = _mm512_mask_i32gather_epi32(izero, all, ri, rows + kRowShadingTriangles, 4);
    const __m512i base = _mm512_mask_i32gather_epi32(izero, all, ri, rows + kRowNormalsAt, 4);
    const __m512i p = _mm512_loadu_si512(prim);
    const __mmask16 hm = _mm512_test_epi32_mask(_mm512_loadu_si512(hit), _mm512_set1_epi32(-1));
    const __mmask16 on = _mm512_mask_cmplt_epu32_mask(hm, p, st);
    _mm512_storeu_si512(shading, _mm512_maskz_mov_epi32(on, _mm512_set1_epi32(1)));
    // Lanes off read nothing: their indices may run past the array.
    const __m512i ni = _mm512_add_epi32(base, _mm512_add_epi32(_mm512_maskz_slli_epi32(all, p, 3), p));
    for (int i = 0; i < 9; ++i)
        _mm512_storeu_ps(nv + i * stride, _mm512_mask_i32gather_ps(zero, on, ni, b.normals + i, 4));
}
#endif

// The staging of decode_packet_hits for a packet of W lanes (see gather_decode_8); false where it stays lane by
// lane (narrow packets, or indices beyond 32 bits).
template <int W>
bool gather_decode(const EmbreeSceneManager& scene, const uint32_t* at, const int32_t* hit, const uint32_t* prim,
                   float (*cf)[W], float (*nv)[W], int32_t* shading, int32_t* material) {
    if constexpr (W < 8) {
        return false;
    } else {
        const DecodeGatherBase b = decode_gather_base(scene);
        if (!b.rows) return false;
#ifdef VEXA_PATH_LOOP_AVX512
        if constexpr (W % 16 == 0) {
            for (int k = 0; k < W; k += 16)
                gather_decode_16(b, at + k, hit + k, prim + k, &cf[0][k], &nv[0][k], W, shading + k, material + k);
            return true;
        }
#endif
        for (int k = 0; k < W; k += 8)
            gather_decode_8(b, at + k, hit + k, prim + k, &cf[0][k], &nv[0][k], W, shading + k, material + k);
        return true;
    }
}

#endif  // VEXA_LANE_GATHERS

}  // namespace

}  // namespace vexa::embree
