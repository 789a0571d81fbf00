#pragma once
// Binary contracts of the microwave pipelines: their own 280-byte launch block, the 96-byte device material and
// the 52-byte per-pixel hit record, with the host request they are filled from. Device code reads these bytes,
// so every size and offset is pinned.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "scene/scene_records.hpp"

namespace vexa::optix {

constexpr int32_t kMicrowaveSoil = 1;
constexpr int32_t kMicrowaveVegetation = 2;
constexpr int32_t kMicrowaveTrunk = 3;
constexpr int kMicrowaveParameterCount = 16;

// One microwave material of a request (kind 1 soil, 2 vegetation, 3 trunk) with its optional tables.
struct MicrowaveMaterialRecord {
    int32_t kind = 0;
    float params[kMicrowaveParameterCount] = {};
    std::vector<float> mueller;   // n_cti x n_cts x n_dphi matrices of 16
    std::vector<float> cdf_cts;   // n_cti x n_cts
    std::vector<float> cdf_dphi;  // n_cti x n_cts x n_dphi
    int32_t n_cti = 0, n_cts = 0, n_dphi = 0;
    std::vector<float> specular;  // n_cos matrices of 16
    int32_t n_cos = 0;
};

struct MicrowaveRequest {
    float frequency = 1.4e9f;
    int32_t n_channels = 2;
    int32_t spp = 64;
    int32_t max_depth = 8;
    float air_temperature = 293.0f;
    float atm_tau = 0.01f;
    bool include_atmosphere = true;
    std::vector<MicrowaveMaterialRecord> materials;
    std::vector<int32_t> material_map;  // per optical material: microwave material index or -1
    std::function<void()> callback;     // not used by the transports
};

// Launch block of the mw and mw_active pipelines ("params"). `first_row`, `first_column`, `map_length`, the sample
// range and `sums` sit in bytes the layout otherwise leaves zero: a run goes as several launches of bounded work
// (bands of rows, pieces of a row, ranges of a large spp; Ctrl-C between launches; a pixel's running sums wait in
// `sums`), and the device never reads the map past its end.
struct MicrowaveLaunchParams {
    uint64_t film;
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t first_row;
    uint64_t ias_handle;
    uint64_t materials;
    int32_t material_count;
    int32_t map_length;
    uint64_t material_map;
    float frequency;
    float wavelength;
    float air_temperature;
    float atm_tau;
    SensorConfig sensor;
    int32_t max_depth;
    int32_t spp;
    int32_t sample_begin;  // the launch's samples of each pixel: [sample_begin, sample_end) of spp
    int32_t sample_end;
    uint64_t hits;
    uint64_t rngs;
    int32_t pixel_count;
    int32_t first_column;  // the launch's first pixel of its rows (a row wider than a launch goes in pieces)
    uint64_t sums;  // four floats per pixel: the sums of the samples before sample_begin
    uint8_t zero1b[4];
    float scene_x_size;
    float scene_y_size;
    float bounds_max_z;
    int32_t num_repetitions;
    float tie_reach_size;  // the largest placed triangle's size (scene/tie_reach.hpp)
};

#define VEXA_MW_AT(field, off) static_assert(offsetof(MicrowaveLaunchParams, field) == off, #field)
static_assert(sizeof(MicrowaveLaunchParams) == 280, "the microwave launch block is 280 bytes");
VEXA_MW_AT(film, 0); VEXA_MW_AT(width, 8); VEXA_MW_AT(height, 12); VEXA_MW_AT(channels, 16);
VEXA_MW_AT(first_row, 20); VEXA_MW_AT(ias_handle, 24); VEXA_MW_AT(materials, 32); VEXA_MW_AT(material_count, 40);
VEXA_MW_AT(map_length, 44); VEXA_MW_AT(material_map, 48); VEXA_MW_AT(frequency, 56); VEXA_MW_AT(wavelength, 60);
VEXA_MW_AT(air_temperature, 64); VEXA_MW_AT(atm_tau, 68); VEXA_MW_AT(sensor, 72); VEXA_MW_AT(max_depth, 208);
VEXA_MW_AT(spp, 212); VEXA_MW_AT(sample_begin, 216); VEXA_MW_AT(sample_end, 220); VEXA_MW_AT(hits, 224);
VEXA_MW_AT(rngs, 232); VEXA_MW_AT(pixel_count, 240); VEXA_MW_AT(first_column, 244); VEXA_MW_AT(sums, 248);
VEXA_MW_AT(scene_x_size, 260); VEXA_MW_AT(scene_y_size, 264); VEXA_MW_AT(bounds_max_z, 268);
VEXA_MW_AT(num_repetitions, 272); VEXA_MW_AT(tie_reach_size, 276);
#undef VEXA_MW_AT

// One material of the `mw_mats` buffer. Bytes 40 to 63 hold, for a soil, parameter 8, parameter 9 as an integer
// and parameters 10 and 11; for vegetation and trunks, the Mueller, cosine and azimuth table addresses.
struct DeviceMicrowaveMaterial {
    int32_t kind;
    int32_t zero0;
    float params[8];
    uint32_t words[6];
    int32_t n_cti;
    int32_t n_cts;
    int32_t n_dphi;
    int32_t zero1;
    uint64_t specular;
    int32_t n_cos;
    int32_t zero2;
};
static_assert(sizeof(DeviceMicrowaveMaterial) == 96, "the device microwave material is 96 bytes");
static_assert(offsetof(DeviceMicrowaveMaterial, params) == 8 && offsetof(DeviceMicrowaveMaterial, words) == 40 &&
                  offsetof(DeviceMicrowaveMaterial, n_cti) == 64 && offsetof(DeviceMicrowaveMaterial, n_dphi) == 72 &&
                  offsetof(DeviceMicrowaveMaterial, specular) == 80 && offsetof(DeviceMicrowaveMaterial, n_cos) == 88,
              "device microwave material layout");

// Word i (0 to 5) of bytes 40 to 63, as a float, an int or (i even) a 64-bit address.
inline void put_material_float(DeviceMicrowaveMaterial& m, int i, float v) { std::memcpy(&m.words[i], &v, 4); }
inline void put_material_int(DeviceMicrowaveMaterial& m, int i, int32_t v) { std::memcpy(&m.words[i], &v, 4); }
inline void put_material_address(DeviceMicrowaveMaterial& m, int i, uint64_t v) { std::memcpy(&m.words[i], &v, 8); }

// The per-pixel hit record of the mw pipelines (`mw_hits`): the ray-generation program sets the direction, the
// closest-hit or miss program fills the rest.
struct MicrowaveHitRecord {
    float direction[3];
    int32_t hit;
    float t;
    float normal[3];  // geometric, facing the ray
    int32_t material_id;
    int32_t instance_id;
    int32_t primitive_id;
    float sky_temperature;  // the miss record's brightness, on a miss
    float tie_size;         // the hit's size for its tie window (placed_triangle_size)
    float position[3];        // from the triangle's barycentrics
    float position_error[3];  // bound on the rounding of each coordinate of position
};
static_assert(sizeof(MicrowaveHitRecord) == 76, "the microwave hit record is 76 bytes");

}  // namespace vexa::optix
