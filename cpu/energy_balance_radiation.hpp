#pragma once
// Energy-balance radiation on the CPU: reverse Monte Carlo from every primitive. Cosine-distributed rays
// leave random points of each side of a primitive and the radiance arriving along them is averaged into
// the irradiance of that side (incident, not absorbed).
//
// Single band: shortwave (sun, sky and one bounce off the hit surface) or longwave (sky longwave and the
// thermal emission of the hit surface). Multiband: every band at once along Lambertian reflection and
// transmission paths, direct sun at every vertex, the sky by direction at escape, plus the sunlit fraction.
//
// Optional arrays are FloatSpans (no data = absent); every array a run reads is checked for length before
// the workers start. Sample i of primitive p draws from pcg32_stream(p, i, salt), so a result depends on
// neither the thread count nor which worker took the primitive.
#include <cstdint>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/photon_threads.hpp"
#include "scene/energy_balance_events.hpp"
#include "scene/scene_records.hpp"
#include "scene/transport_records.hpp"

namespace vexa::embree {

// Optional counters of a run, for the benchmarks: closest-hit and occlusion queries traced.
struct EnergyBalanceRunStats {
    int32_t threads = 0;
    int64_t rays = 0;
    double seconds = 0.0;
};

// Single-band run. band_type 0 shortwave, 1 longwave (other values: shortwave without direct sun).
// sun_irradiance and sky_diffuse_radiance: element 0 is read; sw_albedos: one value per primitive.
// max_depth and the three split-optics arrays are accepted and not read. threads < 1: one per hardware thread.
// packet_width (both runs): sun rays sent as packets of 1, 4, 8 or 16 (0: the native width); the result
// does not depend on it.
void energy_balance_radiation_cpu(EnergyBalanceRadiationResult& result, const EmbreeSceneManager& scene,
                                  int32_t n_samples, int32_t max_depth, int32_t band_type, FloatSpan sun_irradiance,
                                  FloatSpan sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                                  float sun_dir_y, float sun_dir_z, bool two_sided, FloatSpan sw_albedos,
                                  FloatSpan sw_reflectance, FloatSpan sw_back_reflectance,
                                  FloatSpan sw_transmittance, int32_t threads,
                                  EnergyBalanceRunStats* stats = nullptr, int32_t packet_width = 0);

// Multiband run (n_bands in [0, 64]). sun_irradiance, sky_diffuse_radiance: n_bands values;
// sky_directional_table: n_bands blocks of 512; sw_albedos and the split optics: n_bands x n_primitives,
// band-major. The split optics are used only when all three are given.
void radiation_field_process_cpu(EnergyBalanceRadiationResult& result, const EmbreeSceneManager& scene,
                                 int32_t n_bands, int32_t n_samples, int32_t max_depth, FloatSpan sun_irradiance,
                                 FloatSpan sky_diffuse_radiance, FloatSpan sky_directional_table, float sun_dir_x,
                                 float sun_dir_y, float sun_dir_z, bool two_sided, FloatSpan sw_albedos,
                                 FloatSpan sw_reflectance, FloatSpan sw_back_reflectance,
                                 FloatSpan sw_transmittance, int32_t threads,
                                 EnergyBalanceRunStats* stats = nullptr, int32_t packet_width = 0);

}  // namespace vexa::embree
