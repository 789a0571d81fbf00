#pragma once
// Scene records shared by every back end. Layouts of the fixed-size records are part of the device
// interface (the Vulkan and CUDA code read the same bytes), hence the static_asserts.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"

namespace vexa {

struct MeshRecord {
    std::vector<Vec3f> vertices;
    std::vector<Vec3f> normals;  // empty, or one per vertex
    std::vector<Int3> indices;
    int32_t material_id = 0;
};

struct InstanceRecord {
    int32_t mesh_id = 0;
    std::array<float, 12> transform{};  // 3 x 4 row-major object-to-world
    int32_t geometry_id = -1;
};

enum MaterialType : int32_t {
    kMaterialLambertian = 0,
    kMaterialRpv = 1,
    kMaterialTwoSided = 13,
};

struct MaterialRecord {
    int32_t type = 0;
    int32_t offset = 0;
    int32_t reserved0 = 0;
    float scalar_params[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t reserved[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(MaterialRecord) == 22 * 4, "MaterialRecord is 22 words");

enum SensorType : int32_t {
    kSensorOrthographic = 0,
    kSensorPerspective = 1,
    kSensorPushbroom = 3,
    kSensorFisheye = 4,
};

struct SensorConfig {
    int32_t type = 0;
    int32_t width = 0;
    int32_t height = 0;
    float camera_to_world[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    float fov = 0.0f;
    int32_t reserved0[3] = {0, 0, 0};
    float ortho_width = 0.0f;
    float ortho_height = 0.0f;
    int32_t reserved1[7] = {0, 0, 0, 0, 0, 0, 0};
    int32_t projection_type = 0;
    int32_t reserved2 = 0;
};
static_assert(sizeof(SensorConfig) == 136, "SensorConfig is 136 bytes");

struct EmitterConfig {
    int32_t type = 0;
    float direction[3] = {0, 0, 0};  // from the scene towards the sun
    int32_t reserved0[3] = {0, 0, 0};
    int32_t spectral_offset = 0;
    int32_t reserved1[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(EmitterConfig) == 80, "EmitterConfig is 80 bytes");

constexpr int kSkyZenithBins = 16;
constexpr int kSkyAzimuthBins = 32;
constexpr int kSkyTableSize = kSkyZenithBins * kSkyAzimuthBins;  // floats per band
constexpr int kHwSkyCoefficients = 10;                              // floats per band

struct SkyConfig {
    int32_t uniform_offset = -1;
    int32_t directional_offset = -1;
    int32_t hw_offset = -1;
    float hw_sun_direction[3] = {0.0f, 0.0f, 1.0f};
};

struct RepetitiveConfig {
    int32_t num_repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
};

VEXA_HD inline bool tiling_active(const RepetitiveConfig& r) {
    return r.num_repetitions > 0 && r.scene_x_size > 0.0f && r.scene_y_size > 0.0f;
}

// Whole tiles of `size` in `offset` (offset / size truncated towards zero), kept a float: defined for every
// input, where a conversion to an integer type is not (a tile of 1e-30 gives quotients beyond any integer).
VEXA_HD inline float whole_tiles(float offset, float size) { return truncf(offset / size); }

enum EmissionMode : int32_t { kEmissionNone = 0, kEmissionThermal = 1, kEmissionSifOnly = 2 };

constexpr int kProjectionZeniths = 91;
constexpr int kLeafAngleTypes = 6;

struct OpticalTurbidMedium {
    float leaf_area_density = 0.0f;
    float leaf_characteristic_length = 0.0f;
    int32_t leaf_angle_type = 0;
    int32_t orientation = 1;
    int32_t material_id = -1;
    float projection_g[kProjectionZeniths] = {};
};
static_assert(sizeof(OpticalTurbidMedium) == 384, "OpticalTurbidMedium is 384 bytes");

// Float rounding: gamma(n) bounds the relative error of n rounded operations (unit roundoff 2^-24).
VEXA_HD constexpr float rounding_gamma(int n) { return n * 5.9604645e-8f / (1.0f - n * 5.9604645e-8f); }

struct PrimitiveGeometryRow {
    Vec3f a, b, c;
    Vec3f normal{0.0f, 0.0f, 1.0f};
    // How far the triangle a back end traces may lie from a, b, c: the corners' rounding into world space and that
    // of rays carried into the instance's own space, which scale with the mesh's own coordinates and the
    // translation (a mesh modelled far from its origin and placed near the world's); zero under the identity.
    Vec3f placement_error{0.0f, 0.0f, 0.0f};
    float area = 0.0f;
    int32_t material_id = 0;
    int32_t instance_id = 0;
    int32_t primitive_id = 0;
};

// One ray of a batch closest-hit query (the mask is carried but not read).
struct ClosestHitRay {
    Vec3f origin;
    float t_min = 1e-4f;
    Vec3f direction;
    float t_max = 1e30f;
    uint32_t mask = 255;
};

// Applies a 3 x 4 row-major transform to a point.
VEXA_HD inline Vec3f transform_point(const float* m, Vec3f p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
inline Vec3f transform_point(const std::array<float, 12>& m, Vec3f p) { return transform_point(m.data(), p); }

// Applies the 3 x 3 linear part of a 3 x 4 row-major transform to a vector; the transform's elements lie `stride`
// floats apart (lanes side by side hold one transform per lane).
VEXA_HD inline Vec3f transform_vector(const float* m, const Vec3f& v, int stride = 1) {
    const float m0 = m[0], m1 = m[stride], m2 = m[2 * stride], m4 = m[4 * stride], m5 = m[5 * stride];
    const float m6 = m[6 * stride], m8 = m[8 * stride], m9 = m[9 * stride], m10 = m[10 * stride];
    return {m0 * v.x + m1 * v.y + m2 * v.z, m4 * v.x + m5 * v.y + m6 * v.z, m8 * v.x + m9 * v.y + m10 * v.z};
}
inline Vec3f transform_vector(const std::array<float, 12>& m, Vec3f v) { return transform_vector(m.data(), v); }

// The cofactor matrix of the linear part of a 3 x 4 row-major transform: normals transform by it, so that the
// image of an edge cross product is the cross product of the transformed edges (correct also under non-uniform
// scaling).
struct NormalCofactors {
    float c00 = 1, c01 = 0, c02 = 0, c10 = 0, c11 = 1, c12 = 0, c20 = 0, c21 = 0, c22 = 1;
};
static_assert(sizeof(NormalCofactors) == 9 * sizeof(float), "NormalCofactors is 9 floats");

inline NormalCofactors normal_cofactors(const std::array<float, 12>& m) {
    return {m[5] * m[10] - m[6] * m[9], m[6] * m[8] - m[4] * m[10], m[4] * m[9] - m[5] * m[8],
            m[2] * m[9] - m[1] * m[10], m[0] * m[10] - m[2] * m[8], m[1] * m[8] - m[0] * m[9],
            m[1] * m[6] - m[2] * m[5], m[2] * m[4] - m[0] * m[6], m[0] * m[5] - m[1] * m[4]};
}

// A normal transformed by cofactors c.
VEXA_HD inline Vec3f apply_normal_cofactors(const NormalCofactors& c, Vec3f n) {
    return {c.c00 * n.x + c.c01 * n.y + c.c02 * n.z, c.c10 * n.x + c.c11 * n.y + c.c12 * n.z,
            c.c20 * n.x + c.c21 * n.y + c.c22 * n.z};
}

// The edge scaling of a placed row without library calls (fmaxf, ilogbf and ldexpf cost the NVIDIA energy-balance
// rays, which place the triangle of every hit, a sixth of their time), bit for bit theirs.
// |x| as bits with NaN read as zero: the largest of a few, compared as integers, is fmaxf's of the magnitudes.
VEXA_HD inline uint32_t magnitude_bits(float x) {
    uint32_t bits;
    memcpy(&bits, &x, 4);
    bits &= 0x7FFFFFFFu;
    return bits > 0x7F800000u ? 0u : bits;
}

VEXA_HD inline uint32_t largest_magnitude_bits(Vec3f v) {
    const uint32_t x = magnitude_bits(v.x), y = magnitude_bits(v.y), z = magnitude_bits(v.z);
    const uint32_t xy = x > y ? x : y;
    return xy > z ? xy : z;
}

// ilogbf of the finite float x > 0 whose bits these are.
VEXA_HD inline int float_exponent(uint32_t bits) {
    if ((bits >> 23) != 0) return static_cast<int>(bits >> 23) - 127;
    float x;
    memcpy(&x, &bits, 4);
    x *= 8388608.0f;  // a subnormal, made normal exactly
    memcpy(&bits, &x, 4);
    return static_cast<int>(bits >> 23) - 150;
}

// 2^k for -126 <= k <= 127 (a normal float).
VEXA_HD inline float normal_power_of_two(int k) {
    const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
    float p;
    memcpy(&p, &bits, 4);
    return p;
}

// ldexpf(x, k) for |k| < 1000: one rounding of the exact product, subnormal and overflowing results too.
VEXA_HD inline float scaled_by_power_of_two(float x, int k) {
    if (k >= -126 && k <= 127) return x * normal_power_of_two(k);
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double p;
    memcpy(&p, &bits, 8);
    return static_cast<float>(static_cast<double>(x) * p);
}

// The row of triangle `tri` (mesh corners a, b, c) of instance `inst` placed by the 3 x 4 row-major transform m.
// Inline: the NVIDIA energy-balance rays place a triangle per sample, and out of line its row goes through memory.
VEXA_HD_INLINE PrimitiveGeometryRow primitive_geometry_row(const float* m, Vec3f a, Vec3f b, Vec3f c, int32_t material,
                                                           int32_t inst, int32_t tri) {
    PrimitiveGeometryRow r;
    r.a = transform_point(m, a);
    r.b = transform_point(m, b);
    r.c = transform_point(m, c);
    const bool identity = m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[3] == 0.0f && m[4] == 0.0f &&
                          m[5] == 1.0f && m[6] == 0.0f && m[7] == 0.0f && m[8] == 0.0f && m[9] == 0.0f &&
                          m[10] == 1.0f && m[11] == 0.0f;
    if (!identity) {
        // The transform and its inverse each round a product sum of a few terms, and the ray's transform also
        // meets the inverse's own rounding: gamma(16) of the magnitudes involved.
        constexpr float g16 = rounding_gamma(16);
        const Vec3f s{largest_magnitude(a.x, b.x, c.x), largest_magnitude(a.y, b.y, c.y),
                      largest_magnitude(a.z, b.z, c.z)};
        float e[3];
        for (int i = 0; i < 3; ++i)
            e[i] = g16 * (fabsf(m[4 * i]) * s.x + fabsf(m[4 * i + 1]) * s.y + fabsf(m[4 * i + 2]) * s.z +
                          fabsf(m[4 * i + 3]));
        r.placement_error = Vec3f{e[0], e[1], e[2]};
    }
    // The edges' cross product, each edge scaled by a power of two to a largest component in [1, 2): its squared
    // length neither overflows (legs from about 4e9 m) nor underflows (legs below about 1e-10 m), and for every
    // triangle in between the scaling is exact, so normal and area are bit for bit those of the plain product.
    Vec3f e1 = r.b - r.a, e2 = r.c - r.a;
    const uint32_t m1 = largest_magnitude_bits(e1), m2 = largest_magnitude_bits(e2);
    int scale = 0;
    if (m1 != 0 && m2 != 0 && m1 < 0x7F800000u && m2 < 0x7F800000u) {  // both finite and not zero
        const int k1 = float_exponent(m1), k2 = float_exponent(m2);
        if (k1 >= -127 && k1 <= 126 && k2 >= -127 && k2 <= 126) {  // both 2^-k normal: one product a component
            const float p1 = normal_power_of_two(-k1), p2 = normal_power_of_two(-k2);
            e1 = Vec3f{e1.x * p1, e1.y * p1, e1.z * p1};
            e2 = Vec3f{e2.x * p2, e2.y * p2, e2.z * p2};
        } else {
            e1 = Vec3f{scaled_by_power_of_two(e1.x, -k1), scaled_by_power_of_two(e1.y, -k1),
                       scaled_by_power_of_two(e1.z, -k1)};
            e2 = Vec3f{scaled_by_power_of_two(e2.x, -k2), scaled_by_power_of_two(e2.y, -k2),
                       scaled_by_power_of_two(e2.z, -k2)};
        }
        scale = k1 + k2;
    }
    const Vec3f n = cross(e1, e2);
    const float len = length(n);
    r.normal = len > 1e-20f ? n / len : Vec3f{0.0f, 0.0f, 1.0f};
    r.area = 0.5f * scaled_by_power_of_two(len, scale);
    r.material_id = material;
    r.instance_id = inst;
    r.primitive_id = tri;
    return r;
}

// World-space table of every placed triangle, instance by instance (shared by all back ends).
std::vector<PrimitiveGeometryRow> build_primitive_geometry(const std::vector<MeshRecord>& meshes,
                                                           const std::vector<InstanceRecord>& instances);
// Two columns of that table, the areas and the material ids, made without it: a placed triangle costs its value alone
// (a forest's table would be some twenty times its areas).
std::vector<float> scene_primitive_areas(const std::vector<MeshRecord>& meshes,
                                         const std::vector<InstanceRecord>& instances);
std::vector<int32_t> scene_primitive_material_ids(const std::vector<MeshRecord>& meshes,
                                                  const std::vector<InstanceRecord>& instances);

}  // namespace vexa
