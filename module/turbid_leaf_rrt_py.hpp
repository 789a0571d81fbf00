#pragma once
// The arguments of the Turbid-leaf reverse-transport entry points, converted and checked by one rule for every
// back end: the same bad request gives the same exception type and text on each.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "module/array_args.hpp"
#include "physics/vec3.hpp"
#include "scene/transport_records.hpp"

namespace vexa::py_api {

struct TurbidLeafRrtArgs {
    ContigF32 positions, normals;
    ContigI32 medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids;
    int32_t n_samples = 0, n_active = 0, n_bands = 0, rays_per_sample = 0, max_depth = 0;
    ContigF32 sun_irradiance, sky_diffuse_radiance;
    bool has_sky_table = false;
    ContigF32 sky_table;  // [n_bands, 16, 32] when has_sky_table
    ContigF32 medium_reflectance, medium_back_reflectance, medium_transmittance;  // [n_media, n_bands]
    bool thermal_mode = false;
    ContigF32 instance_lw_radiance, instance_emissivity;  // [n_instances] when thermal_mode
    Vec3f sun_direction{0.0f, 0.0f, 1.0f};                // normalised
};

// Shapes first (RuntimeError, the entry points' texts), then the counts (ValueError "<label> turbid leaf RRT
// rays_per_sample must be positive"), the radiometry (ValueError naming the array) and the sun direction
// (ValueError "<label> turbid leaf RRT sun direction must be finite" / "... must be non-zero"), then the contents
// the transports read: non-zero normals, ids inside the scene's tables (when `scene_built`: false leaves a scene
// the run refuses to that refusal) and medium optics in [0, 1] (ValueError naming the array and the entry).
TurbidLeafRrtArgs checked_turbid_leaf_rrt_args(
    NativeBackend backend, uint64_t n_media, uint64_t n_instances, bool scene_built, const pybind11::object& positions,
    const pybind11::object& normals, const pybind11::object& medium_ids, const pybind11::object& instance_ids,
    const pybind11::object& active_medium_offsets, const pybind11::object& active_medium_ids,
    const pybind11::object& active_instance_ids, int32_t n_bands, int32_t rays_per_sample, int32_t max_depth,
    const pybind11::object& sun_irradiance, const pybind11::object& sky_diffuse_radiance,
    const pybind11::object& sky_directional_table, const pybind11::object& medium_reflectance,
    const pybind11::object& medium_back_reflectance, const pybind11::object& medium_transmittance, bool thermal_mode,
    const pybind11::object& instance_lw_radiance, const pybind11::object& instance_emissivity, float sun_dir_x,
    float sun_dir_y, float sun_dir_z);

}  // namespace vexa::py_api
