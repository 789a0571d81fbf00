/*
 * Adds four device runs to the Python class of the Vulkan scene manager: two energy balance runs,
 * a microwave wavefront run and a leaf transport run in turbid media. Each call turns its Python
 * arguments into C++ values while the interpreter lock is held, then takes a hold on the scene,
 * enters its run guard and does the device work with the lock released. The results become NumPy
 * arrays once the lock is held again. The order matters: no Python object may be touched in the
 * unlocked part, and what is read from the scene or the run afterwards is read before the run
 * scope closes.
 */
#include "module/vulkan_reverse_transport_py.hpp"

#include <pybind11/numpy.h>

#include <vector>

#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/result_helpers.hpp"
#include "module/turbid_leaf_rrt_py.hpp"
#include "scene/microwave_checks.hpp"
#include "scene/scene_checks.hpp"
#include "vulkan/vulkan_energy_balance.hpp"
#include "vulkan/vulkan_microwave.hpp"
#include "vulkan/vulkan_turbid_rrt.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanRunScope;
using vexa::vulkan::VulkanSceneManager;

namespace vexa::py_api {

namespace {

// All values of an array-like in C order (forced float32 cast).
std::vector<float> float_list(const py::object& value) {
    const ContigF32 a(value);
    // The copy lets the values be used after the interpreter lock is released, with no tie to the
    // NumPy array. The shape is lost: a 2 by 3 array gives six values, row by row.
    return std::vector<float>(a.data(), a.data() + a.size());
}

std::vector<int32_t> int_list(const py::object& value) {
    // c_style yields one contiguous block even for a strided or transposed input, which the
    // pointer range below depends on. forcecast accepts other number types and cuts off fractions,
    // so 2.7 becomes 2.
    const py::array_t<int32_t, py::array::c_style | py::array::forcecast> a(value);
    return std::vector<int32_t>(a.data(), a.data() + a.size());
}

// None becomes an empty vector, the same value a zero-length array gives, so the run cannot tell
// an omitted argument from an empty one.
std::vector<float> optional_list(const py::object& value) {
    return value.is_none() ? std::vector<float>{} : float_list(value);
}

}  // namespace

// Extends a class binding created by the caller. The lambdas take the scene by reference, and
// their py::arg lists must keep the order of the lambda parameters, since pybind11 pairs them by
// position.
void def_vulkan_reverse_transports(py::class_<VulkanSceneManager>& c) {
    c.def(
        "run_energy_balance_gpu",
        [](VulkanSceneManager& s, int32_t band_type, int32_t n_samples, float sun_irradiance,
           float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
           bool two_sided, const py::object& sw_albedos) {
            const std::vector<float> albedos = float_list(sw_albedos);
            // Declared before the run scope and therefore destroyed after it: the scene stays held
            // until its run has ended, also when an exception unwinds the call.
            const ObjectHold hold({&s});
            const SceneRunScope run(s.run_guard());
            // The lambda uses plain C++ values alone, as Python objects may not be touched without
            // the interpreter lock. Capturing by reference is enough because it has finished
            // before this statement ends.
            const vulkan::EnergyBalanceFaces r = without_gil({&s}, [&] {
                // Lives inside the lambda, so the device scope closes when the work returns or
                // throws, while the outer run scope is still open.
                const VulkanRunScope device(s);
                return s.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance,
                                                sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z, two_sided, albedos);
            });
            // Both arrays are one-dimensional and take their lengths from the returned vectors,
            // not from the primitive count of the scene.
            return py::make_tuple(make_float32_array({static_cast<int64_t>(r.top.size())}, r.top),
                                  make_float32_array({static_cast<int64_t>(r.bot.size())}, r.bot));
        },
        py::arg("band_type"), py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"),
        py::arg("sky_lw_radiance"), py::arg("sun_dir_x"), py::arg("sun_dir_y"), py::arg("sun_dir_z"),
        py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0));
    c.def(
        "run_energy_balance_multiband_gpu",
        [](VulkanSceneManager& s, int32_t n_bands, int32_t n_samples, const py::object& sun_irradiance,
           const py::object& sky_diffuse_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
           const py::object& sw_albedos, const py::object& sky_directional_table, int32_t max_depth,
           const py::object& sw_reflectance, const py::object& sw_back_reflectance,
           const py::object& sw_transmittance) {
            // Comes first because n_bands sets the expected sizes of the band arrays and the sky
            // table, and later the first axis of the results.
            check_positive_run_count(NativeBackend::vulkan, "energy balance", "n_bands", n_bands);
            const std::vector<float> sun = multiband_band_values(sun_irradiance, n_bands, "sun_irradiance");
            const std::vector<float> sky = multiband_band_values(sky_diffuse_radiance, n_bands, "sky_diffuse_radiance");
            // Stays empty when no directional table is given, and that empty vector is what the
            // run receives.
            std::vector<float> table;
            if (!sky_directional_table.is_none()) {
                const ContigF32 t(sky_directional_table);
                // The number of axes is tested first, since asking pybind11 for the shape of an
                // axis that does not exist raises its own index error. For n_bands = 3 the table
                // must be (3, 16, 32), which is 1536 values; a table of the same size in another
                // axis order is refused.
                if (t.ndim() != 3 || t.shape(0) != n_bands || t.shape(1) != 16 || t.shape(2) != 32)
                    throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
                table.assign(t.data(), t.data() + t.size());
            }
            // These three arguments default to None and so need optional_list, whereas sw_albedos
            // defaults to a zero-length array and goes through float_list.
            const std::vector<float> trans = optional_list(sw_transmittance);
            const std::vector<float> back = optional_list(sw_back_reflectance);
            const std::vector<float> refl = optional_list(sw_reflectance);
            const std::vector<float> albedos = float_list(sw_albedos);
            // The result and the primitive count are declared outside the block so that they
            // outlive the scopes in it; the arrays are then built after the scene's run has ended.
            EnergyBalanceRadiationResult r;
            int64_t P = 0;
            {
                const ObjectHold hold({&s});
                const SceneRunScope run(s.run_guard());
                r = without_gil({&s}, [&] {
                    const VulkanRunScope device(s);
                    // The argument order differs from the Python signature: max_depth moves up
                    // behind n_samples, and the albedos come before reflectance, back reflectance
                    // and transmittance. These are all float vectors, so a swapped pair would
                    // still compile.
                    return s.run_energy_balance_multiband_gpu(n_bands, n_samples, max_depth, sun, sky, table,
                                                              sun_dir_x, sun_dir_y, sun_dir_z, two_sided, albedos,
                                                              refl, back, trans);
                });
                // Read while the run scope is still open, so that the count belongs to the same
                // run as the results it shapes. A negative count is raised to 0, since it is used
                // as an array dimension.
                P = std::max<int64_t>(s.n_primitives(), 0);
            }
            const int64_t nb = n_bands;
            // Bands form the first axis and primitives the second: 2 bands over 5 primitives need
            // 10 values, and in C order band 1 of primitive 3 is value 8.
            py::object top = make_float32_array({nb, P}, r.top);
            // A one-sided run returns a 0 by 0 array here, so callers can always unpack three
            // entries.
            py::object bot = two_sided ? py::object(make_float32_array({nb, P}, r.bot))
                                       : py::object(make_float32_array({0, 0}, {}));
            // Has no band axis: there is one sunlit fraction per primitive, whatever n_bands is.
            py::object sunlit = make_float32_array({P}, r.sunlit_fraction);
            const LaneDescriptor lane = make_lane(NativeBackend::vulkan, NativeWorkflow::radiation_field_process,
                                                  "vulkan.ray_query.radiation_field_process");
            return wrap_payload(py::make_tuple(top, bot, sunlit), lane);
        },
        py::arg("n_bands"), py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"),
        py::arg("sun_dir_x"), py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
        py::arg("sw_albedos") = py::array_t<float>(0), py::arg("sky_directional_table") = py::none(),
        py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
        py::arg("sw_transmittance") = py::none());
    // Returns a bare array, without the lane description that the multiband and turbid leaf runs
    // attach to their results.
    c.def(
        "run_microwave_wavefront",
        [](VulkanSceneManager& s, bool active_mode, int32_t max_depth, float air_temperature, float atmosphere_tau,
           int32_t soil_count, int32_t vegetation_count, int32_t trunk_count, int32_t response_table_size,
           const py::object& origins, const py::object& directions, const py::object& material_map,
           const py::object& passive_soil_table, const py::object& active_soil_table,
           const py::object& smooth_soil_table, const py::object& vegetation_parameters,
           const py::object& trunk_parameters, const py::object& trunk_response_table,
           const py::object& trunk_dihedral_scattering, const py::object& dihedral_ground_table,
           const py::object& lut_info, const py::object& mueller_lut, const py::object& cosine_cdf,
           const py::object& azimuth_cdf) {
            const ContigF32 o(origins), d(directions);
            // Row i of both arrays describes the same ray, so the row counts must agree. The axis
            // counts are tested before any shape is read. Shapes (5, 4) and (5, 4) pass, while (5,
            // 3) or differing row counts raise ValueError.
            if (o.ndim() != 2 || d.ndim() != 2 || o.shape(1) != 4 || d.shape(1) != 4 || o.shape(0) != d.shape(0))
                throw py::value_error("origins and directions must have shape (N, 4)");
            vulkan::MicrowaveWavefrontRequest r;
            r.active_mode = active_mode;
            r.max_depth = max_depth;
            r.air_temperature = air_temperature;
            r.atmosphere_tau = atmosphere_tau;
            r.soil_count = soil_count;
            r.vegetation_count = vegetation_count;
            r.trunk_count = trunk_count;
            r.response_table_size = response_table_size;
            // Stored flat with four values per ray, so ray i starts at index 4 * i in both
            // vectors.
            r.origins.assign(o.data(), o.data() + o.size());
            r.directions.assign(d.data(), d.data() + d.size());
            // material_map and lut_info hold integers and go through int_list; the other tables
            // are converted to float32.
            r.material_map = int_list(material_map);
            r.passive_soil_table = float_list(passive_soil_table);
            r.active_soil_table = float_list(active_soil_table);
            r.smooth_soil_table = float_list(smooth_soil_table);
            r.vegetation_parameters = float_list(vegetation_parameters);
            r.trunk_parameters = float_list(trunk_parameters);
            r.trunk_response_table = float_list(trunk_response_table);
            r.trunk_dihedral_scattering = float_list(trunk_dihedral_scattering);
            r.dihedral_ground_table = float_list(dihedral_ground_table);
            r.lut_info = int_list(lut_info);
            r.mueller_lut = float_list(mueller_lut);
            r.cosine_cdf = float_list(cosine_cdf);
            r.azimuth_cdf = float_list(azimuth_cdf);
            // Rows of eight: vegetation (temperature in column 2), trunks (temperature in column 3).
            for (size_t i = 0; i + 8 <= r.vegetation_parameters.size(); i += 8)
                check_microwave_row(r.vegetation_parameters.data() + i, 8, {2}, "vegetation_parameters", i / 8);
            // Writing the bound as i + 8 <= size() avoids size() - 8, which would wrap around for
            // a vector shorter than eight. With 16 values the loop visits offsets 0 and 8 and
            // reports them as rows 0 and 1; an empty vector gives no rows.
            for (size_t i = 0; i + 8 <= r.trunk_parameters.size(); i += 8)
                check_microwave_row(r.trunk_parameters.data() + i, 8, {3}, "trunk_parameters", i / 8);
            // Pairs each float table with its Python argument name for the check. The pointers
            // refer to vectors inside r, so r must stay in place while the list is used. The
            // vegetation and trunk parameters are absent because the loops above check them by
            // row.
            const std::pair<const char*, const std::vector<float>*> tables[] = {
                {"passive_soil_table", &r.passive_soil_table},
                {"active_soil_table", &r.active_soil_table},
                {"smooth_soil_table", &r.smooth_soil_table},
                {"trunk_response_table", &r.trunk_response_table},
                {"trunk_dihedral_scattering", &r.trunk_dihedral_scattering},
                {"dihedral_ground_table", &r.dihedral_ground_table},
                {"mueller_lut", &r.mueller_lut},
                {"cosine_cdf", &r.cosine_cdf},
                {"azimuth_cdf", &r.azimuth_cdf}};
            // Runs before the scene is held or its run guard entered, so a table refused here
            // starts no device work.
            for (const auto& [name, table] : tables) check_microwave_table(table->data(), table->size(), name);
            std::vector<float> out;
            {
                const ObjectHold hold({&s});
                const SceneRunScope run(s.run_guard());
                // The request is passed as one struct of C++ values, all filled in above while the
                // interpreter lock was held.
                out = without_gil({&s}, [&] {
                    const VulkanRunScope device(s);
                    return s.run_microwave_wavefront(r);
                });
            }
            // The flat output is cut into rows of four, so 20 values become an array of shape (5,
            // 4).
            return make_float32_array({static_cast<int64_t>(out.size() / 4), 4}, out);
        },
        py::arg("active_mode"), py::arg("max_depth"), py::arg("air_temperature"), py::arg("atmosphere_tau"),
        py::arg("soil_count"), py::arg("vegetation_count"), py::arg("trunk_count"), py::arg("response_table_size"),
        py::arg("origins"), py::arg("directions"), py::arg("material_map"), py::arg("passive_soil_table"),
        py::arg("active_soil_table"), py::arg("smooth_soil_table"), py::arg("vegetation_parameters"),
        py::arg("trunk_parameters"), py::arg("trunk_response_table"), py::arg("trunk_dihedral_scattering"),
        py::arg("dihedral_ground_table"), py::arg("lut_info"), py::arg("mueller_lut"), py::arg("cosine_cdf"),
        py::arg("azimuth_cdf"));
    // Several arguments without a default, such as sun_irradiance, follow ones that have a
    // default. They are still required, so a caller who skips rays_per_sample or max_depth has to
    // pass them by keyword.
    c.def(
        "run_turbid_leaf_rrt_gpu",
        [](VulkanSceneManager& s, const py::object& positions, const py::object& normals, const py::object& medium_ids,
           const py::object& instance_ids, const py::object& active_medium_offsets, const py::object& active_medium_ids,
           const py::object& active_instance_ids, int32_t n_bands, int32_t rays_per_sample, int32_t max_depth,
           const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
           const py::object& sky_directional_table, const py::object& medium_reflectance,
           const py::object& medium_back_reflectance, const py::object& medium_transmittance, bool thermal_mode,
           const py::object& instance_lw_radiance, const py::object& instance_emissivity, float sun_dir_x,
           float sun_dir_y, float sun_dir_z) {
            // The shared checker receives the scene's medium and instance counts and its built
            // state, so the ids and offsets can be judged against this scene. From here on the
            // request is filled from the checked values in a, not from the raw arguments.
            const TurbidLeafRrtArgs a = checked_turbid_leaf_rrt_args(
                NativeBackend::vulkan, static_cast<uint64_t>(s.num_optical_turbid_media()), static_cast<uint64_t>(s.num_instances()),
                s.is_built(), positions, normals, medium_ids, instance_ids, active_medium_offsets, active_medium_ids,
                active_instance_ids, n_bands, rays_per_sample, max_depth, sun_irradiance, sky_diffuse_radiance,
                sky_directional_table, medium_reflectance, medium_back_reflectance, medium_transmittance,
                thermal_mode, instance_lw_radiance, instance_emissivity, sun_dir_x, sun_dir_y, sun_dir_z);
            const py::ssize_t N = a.n_samples;
            vulkan::TurbidLeafRrtRequest r;
            // Copied only if a table was given; otherwise the vector in the request is left as
            // constructed.
            if (a.has_sky_table) r.sky_directional_table = flat_values(a.sky_table);
            r.positions = flat_values(a.positions);
            r.normals = flat_values(a.normals);
            r.medium_ids = flat_values(a.medium_ids);
            r.instance_ids = flat_values(a.instance_ids);
            r.active_medium_offsets = flat_values(a.active_medium_offsets);
            r.active_medium_ids = flat_values(a.active_medium_ids);
            r.active_instance_ids = flat_values(a.active_instance_ids);
            r.n_bands = a.n_bands;
            r.rays_per_sample = a.rays_per_sample;
            r.max_depth = a.max_depth;
            r.sun_irradiance = flat_values(a.sun_irradiance);
            r.sky_diffuse_radiance = flat_values(a.sky_diffuse_radiance);
            r.medium_reflectance = flat_values(a.medium_reflectance);
            r.medium_back_reflectance = flat_values(a.medium_back_reflectance);
            r.medium_transmittance = flat_values(a.medium_transmittance);
            r.thermal_mode = a.thermal_mode;
            // Outside thermal mode the instance arrays are not read (as on the CPU).
            if (a.thermal_mode) {
                r.instance_lw_radiance = flat_values(a.instance_lw_radiance);
                r.instance_emissivity = flat_values(a.instance_emissivity);
            }
            // The direction comes from the checker's result, not from sun_dir_x, sun_dir_y and
            // sun_dir_z, so any change made to it during checking reaches the device.
            r.sun_x = a.sun_direction.x;
            r.sun_y = a.sun_direction.y;
            r.sun_z = a.sun_direction.z;
            TurbidLeafRrtResult out;
            // Declared outside the block, like the result, because it is filled from the run scope
            // but needed after that scope is gone.
            StoppedWalks stopped;
            {
                const ObjectHold hold({&s});
                const SceneRunScope run(s.run_guard());
                out = without_gil({&s}, [&] {
                    const VulkanRunScope device(s);
                    return s.run_turbid_leaf_rrt_gpu(r);
                });
                // Must stay between the end of the device work and the closing brace: before the
                // work there is nothing to report, and after the brace run no longer exists.
                stopped = run.stopped_walks();
            }
            const int64_t nb = n_bands, n = N;
            // The tuple order is what Python callers unpack: total top and bottom, direct top and
            // bottom, then the sunlit probability. With 3 bands and 100 samples the first four are
            // 3 by 100 and the last has 100 values, as it does not depend on the band.
            py::tuple payload = py::make_tuple(
                make_float32_array({nb, n}, out.top), make_float32_array({nb, n}, out.bottom),
                make_float32_array({nb, n}, out.direct_top), make_float32_array({nb, n}, out.direct_bottom),
                make_float32_array({n}, out.sunlit_probability));
            // Passes the stopped walks into the lane description, so they reach the caller beside
            // the arrays without altering the payload tuple.
            const LaneDescriptor lane = make_lane(NativeBackend::vulkan, NativeWorkflow::radiation_field_process,
                                                  "vulkan.ray_query.turbid_leaf_rrt", stopped);
            return wrap_payload(payload, lane);
        },
        py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
        py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
        py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance"),
        py::arg("medium_back_reflectance"), py::arg("medium_transmittance"), py::arg("thermal_mode") = false,
        py::arg("instance_lw_radiance"), py::arg("instance_emissivity"), py::arg("sun_dir_x") = 0.0f,
        py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

}  // namespace vexa::py_api
